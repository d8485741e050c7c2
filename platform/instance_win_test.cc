#include "platform/instance.h"
#include "platform/win_support.h"

#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;
using tavoro::testing::TempFolder;

std::string this_user() { return win::process_user(::GetCurrentProcess()).value_or(""); }

// The pipe handle of a client connection (the backend's record starts with it).
HANDLE pipe_handle(const InstanceConnection& connection) { return **reinterpret_cast<HANDLE* const*>(&connection); }

TEST(WindowsInstance, the_listeners_event_is_signalled_while_a_client_waits) {
  TempFolder folder;
  auto listener = InstanceListener::listen(folder / "pos.socket");
  ASSERT_TRUE(listener) << listener.error().text;
  const auto event = reinterpret_cast<HANDLE>(listener->native_handle());
  EXPECT_EQ(::WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (int round = 0; round < 2; ++round) {
    auto client = InstanceConnection::connect(folder / "pos.socket", 5s);
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_EQ(::WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_TRUE(listener->accept(1s).has_value());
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
  ASSERT_EQ(::GetSecurityInfo(pipe_handle(*client), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                              &access, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(access, nullptr);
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
  auto second = InstanceListener::listen(folder / "pos.socket");
  ASSERT_FALSE(second);
  const std::string path = (folder / "pos.socket").string();
  EXPECT_TRUE(second.error().text.starts_with("could not listen on " + path + ": ")) << second.error().text;
}

TEST(WindowsInstance, names_do_not_depend_on_the_case_of_the_path) {
  TempFolder folder;
  auto lower = InstanceLock::try_take(folder / "pos.lock");
  ASSERT_TRUE(lower && lower->has_value());
  auto upper = InstanceLock::try_take(folder / "POS.LOCK");
  ASSERT_TRUE(upper) << upper.error().text;
  EXPECT_FALSE(upper->has_value());
}

}  // namespace
}  // namespace tavoro::platform
