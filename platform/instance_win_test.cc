/*
 * Tests for the Windows backend, each on its own temporary folder: the listener's event is
 * signalled only while a client waits, the pipe's access list names this user alone, a second
 * listener on one path fails, a pipe taken under a former name does not stop a new listener,
 * connecting with no listener fails, and lock names ignore the path's case. Client pipe handles
 * are read straight out of a connection's record for system queries.
 */
#include "platform/instance.h"
#include "platform/win_support.h"

#include <windows.h>
#include <aclapi.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;
using tavoro::testing::TempFolder;

// The user's security identifier as raw bytes, compared with EqualSid below.
std::string this_user() { return win::process_user(::GetCurrentProcess()).value_or(""); }

// The pipe handle of a client connection (the backend's record starts with it).
HANDLE pipe_handle(const InstanceConnection& connection) { return **reinterpret_cast<HANDLE* const*>(&connection); }

TEST(WindowsInstance, the_listeners_event_is_signalled_while_a_client_waits) {
  TempFolder folder;
  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  const auto event = reinterpret_cast<HANDLE>(listener->native_handle());
  // Before any client the connect is pending and start_waiting has reset the event.
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // A second round proves accept left a new instance waiting for the next client.
  for (int round = 0; round < 2; ++round) {
    auto client = InstanceConnection::connect(folder / "pos.socket", 5s);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_EQ(::WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(listener->accept(1s).has_value());
    // After accept the event belongs to the new, still unconnected instance, so it is reset.
    EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
}

TEST(WindowsInstance, the_pipe_grants_this_user_alone) {
  TempFolder folder;
  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  auto client = InstanceConnection::connect(folder / "pos.socket", 5s);
  ASSERT_TRUE(client) << client.error().text;

  PACL access = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Both ends are one pipe object, so the client handle shows the listener's access list.
  ASSERT_EQ(::GetSecurityInfo(pipe_handle(*client), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &access, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(access, nullptr);
  // Exactly one entry, an allow for this user: no one else, not even administrators, is granted.
  ASSERT_EQ(access->AceCount, 1);
  void* entry = nullptr;
  ASSERT_TRUE(::GetAce(access, 0, &entry));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  const std::string user = this_user();
  EXPECT_TRUE(::EqualSid(&allowed->SidStart, const_cast<char*>(user.data())));
  ::LocalFree(descriptor);
}

TEST(WindowsInstance, a_pipe_of_that_name_made_by_someone_else_is_never_joined) {
  TempFolder folder;
  auto first = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(first) << first.error().text;
  // The random pipe name is free, so the failure comes from the published name, whose shared
  // memory the first listener already holds.
  auto second = InstanceListener::listen(folder / "pos.socket");
  ASSERT_FALSE(second);
  const std::string path = (folder / "pos.socket").string();
  EXPECT_TRUE(second.error().text.starts_with("could not listen on " + path + ": ")) << second.error().text;
}

// The name of the pipe a client connection reached, as the system reports it ("\\{name}").
std::wstring connected_pipe_name(const InstanceConnection& connection) {
  std::vector<char> buffer(sizeof(FILE_NAME_INFO) + 2048);
  if (!::GetFileInformationByHandleEx(pipe_handle(connection), FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
    return L"";
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  // FileNameLength counts bytes, not characters.
  return std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t));
}

TEST(WindowsInstance, a_pipe_another_session_made_first_under_a_name_it_learnt_does_not_stop_listening) {
  TempFolder folder;
  std::wstring used;
  {
    auto listener = InstanceListener::listen(folder / "pos.socket");
    ASSERT_TRUE(listener) << listener.error().text;
    auto client = InstanceConnection::connect(folder / "pos.socket", 5s);
    ASSERT_TRUE(client) << client.error().text;
    // Kept after the listener and client close, so the name is free for the squatter below.
    used = connected_pipe_name(*client);
  }
  ASSERT_FALSE(used.empty());
  // Pipe names have no session: another user's session may make any free one, as this test
  // does with the name the last listener had.
  const HANDLE squatter = ::CreateNamedPipeW((L"\\\\.\\pipe" + used).c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE,
                                             PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);

  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  auto client = InstanceConnection::connect(folder / "pos.socket", 5s);
  ASSERT_TRUE(client) << client.error().text;
  // The new listener drew a new random name, so the squatter's pipe is never reached.
  EXPECT_NE(connected_pipe_name(*client), used);
  // The peer is the listener, in this very process.
  EXPECT_TRUE(client->peer_is_this_user());
  const auto event = reinterpret_cast<HANDLE>(listener->native_handle());
  ASSERT_EQ(::WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The accepted client proves the new listener still works with the squatter's pipe open.
  EXPECT_TRUE(listener->accept(1s).has_value());
  ::CloseHandle(squatter);
}

TEST(WindowsInstance, without_a_listener_there_is_no_pipe_to_connect_to) {
  TempFolder folder;
  // Nothing is published, so the lookup fails before any pipe is opened.
  EXPECT_FALSE(InstanceConnection::connect(folder / "pos.socket", 100ms));
}

TEST(WindowsInstance, names_do_not_depend_on_the_case_of_the_path) {
  TempFolder folder;
  auto lower = InstanceLock::try_take(folder / "pos.lock");
  ASSERT_TRUE(lower && lower->has_value());
  // object_name lowercases the path, so this is the same mutex name, refused by g_held within this
  // process: success with no lock.
  auto upper = InstanceLock::try_take(folder / "POS.LOCK");
  ASSERT_TRUE(upper) << upper.error().text;
  EXPECT_FALSE(upper->has_value());
}

}  // namespace
}  // namespace tavoro::platform
