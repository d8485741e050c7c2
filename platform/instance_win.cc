// Windows: a named mutex is the lock and a named pipe the socket. The mutex's name is made
// from the user's security identifier and a digest of the given path, in the session's own
// namespace (Local\), so each user, session and folder has its own slot. Pipe names have no
// session and anyone may make any free one, so a name that can be worked out could be taken
// first by another user's session and stop this program from listening: the pipe's name is
// instead random for every listener and published in an owner-only shared memory under the
// session's namespace, named like the mutex, where only this user in this session can create
// or read it. The pipe accepts local clients of this user only: its access list grants the user
// alone, it rejects remote clients, and the first instance claims the name so that a pipe
// someone else made under it makes listening fail instead of joining theirs. No handle is
// inheritable.
//
// The header's handles are records of this file: the mutex with its name, the pipe with its
// time limit, and the listener's waiting pipe instance with the overlapped connect whose event
// an event loop waits on, and the published name.
#include "platform/instance.h"

#include <windows.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

struct HeldMutex {
  HANDLE mutex = nullptr;
  std::wstring name;
};

struct Pipe {
  HANDLE pipe = nullptr;
  DWORD limit = 0;  // milliseconds per read or write
};

// The shared memory that tells a later start of this user, in this session, the pipe's name.
struct PublishedName {
  volatile LONG ready;  // 1 once `name` is whole
  wchar_t name[128];    // NUL-terminated
};

struct Listening {
  std::wstring name;
  HANDLE published = nullptr;  // the shared memory holding `name`, open while listening
  win::SecurityDescriptor descriptor;
  HANDLE event = nullptr;  // signalled while a client waits on `pipe`
  HANDLE pipe = INVALID_HANDLE_VALUE;
  OVERLAPPED connecting{};
  bool connected = false;
  HANDLE retry = nullptr;  // a timer that signals `event` for another try at making `pipe`
};

// After the system refused a new pipe instance, the event loop is woken this much later to try
// again (each accept() with no instance tries).
constexpr DWORD instance_retry_ms = 1000;

// A Windows mutex may be taken again by the thread that owns it; the names held by this
// process are refused here, as a second lock on the same file is on Linux.
std::mutex g_held_mutex;
std::set<std::wstring> g_held;

// "tavoro-instance-{user SID}-{digest of the path}". The digest only shortens the path to a
// valid object name; the access lists, not the name, keep other users out.
Result<std::wstring> object_name(const std::filesystem::path& path) {
  auto sid = win::process_user_text(::GetCurrentProcess());
  if (!sid) return std::unexpected(sid.error());

  std::error_code ignored;
  std::wstring text = std::filesystem::absolute(path, ignored).native();
  if (text.empty()) text = path.native();
  // Windows paths are case-insensitive: one folder, one slot.
  ::CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
  std::uint64_t digest = 0xcbf29ce484222325ull;  // FNV-1a, 64 bits
  for (const wchar_t unit : text) {
    digest = (digest ^ static_cast<std::uint16_t>(unit)) * 0x100000001b3ull;
  }
  return L"tavoro-instance-" + *sid + win::to_wide(fmt::format("-{:016x}", digest));
}

// Where the listener of `socket_path` publishes its pipe's name.
Result<std::wstring> published_name_object(const std::filesystem::path& socket_path) {
  auto name = object_name(socket_path);
  if (!name) return std::unexpected(name.error());
  return L"Local\\" + *name + L"-pipe";
}

// A pipe name no one can work out: this user's identifier and 128 random bits.
Result<std::wstring> random_pipe_name() {
  auto sid = win::process_user_text(::GetCurrentProcess());
  if (!sid) return std::unexpected(sid.error());
  auto bytes = secure_random_bytes(16);
  if (!bytes) return std::unexpected(bytes.error());
  std::string digits;
  for (const auto byte : *bytes) digits += fmt::format("{:02x}", byte);
  return L"\\\\.\\pipe\\tavoro-instance-" + *sid + L"-" + win::to_wide(digits);
}

// Creates the owner-only shared memory and writes the pipe's name into it. Fails when it exists
// already: another listener of this user in this session publishes its own pipe there.
Result<HANDLE> publish_pipe_name(const std::wstring& object, const std::wstring& pipe,
                                 const win::SecurityDescriptor& descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  const HANDLE mapping =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, sizeof(PublishedName), object.c_str());
  if (mapping == nullptr) return win::fail_last_error("could not publish the instance pipe");
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(mapping);
    return win::fail_code("could not publish the instance pipe", ERROR_ALREADY_EXISTS);
  }
  auto* view = static_cast<PublishedName*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(PublishedName)));
  if (view == nullptr || pipe.size() >= std::size(view->name)) {
    const DWORD error = view == nullptr ? ::GetLastError() : ERROR_BUFFER_OVERFLOW;
    if (view != nullptr) ::UnmapViewOfFile(view);
    ::CloseHandle(mapping);
    return win::fail_code("could not publish the instance pipe", error);
  }
  std::copy(pipe.begin(), pipe.end(), view->name);
  view->name[pipe.size()] = L'\0';
  // The name is whole before a reader sees it as ready.
  ::InterlockedExchange(&view->ready, 1);
  ::UnmapViewOfFile(view);
  return mapping;
}

// The name the listener of `socket_path` published. Error: the system's message, or "the
// instance pipe is not published yet" while the listener is still writing it.
Result<std::wstring> published_pipe_name(const std::filesystem::path& socket_path) {
  auto object = published_name_object(socket_path);
  if (!object) return std::unexpected(object.error());
  const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, object->c_str());
  if (mapping == nullptr) return fail(win::system_message(::GetLastError()));
  auto* view = static_cast<PublishedName*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(PublishedName)));
  if (view == nullptr) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    return fail(win::system_message(error));
  }
  std::wstring name;
  // A plain read: the view is read-only, and an interlocked operation would write to it.
  const LONG ready = view->ready;
  MemoryBarrier();
  if (ready == 1) {
    const wchar_t* begin = view->name;
    const wchar_t* end = std::find(begin, begin + std::size(view->name), L'\0');
    name.assign(begin, end);
  }
  ::UnmapViewOfFile(view);
  ::CloseHandle(mapping);
  if (name.empty()) return fail("the instance pipe is not published yet");
  return name;
}

Pipe& pipe_of(std::intptr_t handle) { return *reinterpret_cast<Pipe*>(handle); }
Listening& listening_of(std::intptr_t handle) { return *reinterpret_cast<Listening*>(handle); }

// One overlapped read or write that gives up after the pipe's limit.
Result<std::size_t> transfer(const Pipe& pipe, bool reading, void* data, std::size_t size) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return fail(win::system_message(::GetLastError()));
  const DWORD length = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
  BOOL done = reading ? ::ReadFile(pipe.pipe, data, length, nullptr, &overlapped)
                      : ::WriteFile(pipe.pipe, data, length, nullptr, &overlapped);
  DWORD error = done ? ERROR_SUCCESS : ::GetLastError();
  bool timed_out = false;
  if (!done && error == ERROR_IO_PENDING) {
    if (::WaitForSingleObject(overlapped.hEvent, pipe.limit) != WAIT_OBJECT_0) {
      ::CancelIoEx(pipe.pipe, &overlapped);
      timed_out = true;
    }
    done = TRUE;
  }
  DWORD moved = 0;
  // Waits for a cancelled operation to end: the OVERLAPPED must outlive it.
  if (done && !::GetOverlappedResult(pipe.pipe, &overlapped, &moved, TRUE)) {
    error = ::GetLastError();
    done = FALSE;
  }
  ::CloseHandle(overlapped.hEvent);
  if (done) return static_cast<std::size_t>(moved);
  if (reading && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) return std::size_t{0};
  if (timed_out && error == ERROR_OPERATION_ABORTED) error = ERROR_TIMEOUT;
  return fail(win::system_message(error));
}

HANDLE new_pipe_instance(const Listening& listening, bool first) {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), listening.descriptor.get(), FALSE};
  return ::CreateNamedPipeW(listening.name.c_str(),
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                            PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, &attributes);
}

// Starts waiting for a client on the listener's pipe instance. A client that came between
// the instance's creation and this call is signalled at once. False when the instance cannot
// wait.
bool start_waiting(Listening& listening) {
  listening.connected = false;
  listening.connecting = OVERLAPPED{};
  listening.connecting.hEvent = listening.event;
  ::ResetEvent(listening.event);
  if (listening.pipe == INVALID_HANDLE_VALUE) return false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const BOOL now = ::ConnectNamedPipe(listening.pipe, &listening.connecting);
    const DWORD error = now ? ERROR_PIPE_CONNECTED : ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) {
      listening.connected = true;
      ::SetEvent(listening.event);
      return true;
    }
    if (error == ERROR_IO_PENDING) return true;
    // A client that came and went already: free the instance and wait again.
    if (error != ERROR_NO_DATA) return false;
    ::DisconnectNamedPipe(listening.pipe);
  }
  return false;
}

void CALLBACK signal_listener(void* event, BOOLEAN) { ::SetEvent(static_cast<HANDLE>(event)); }

// Ends a pending retry timer, waiting for a callback that already runs.
void cancel_retry(Listening& listening) {
  if (listening.retry == nullptr) return;
  ::DeleteTimerQueueTimer(nullptr, listening.retry, INVALID_HANDLE_VALUE);
  listening.retry = nullptr;
}

// A new instance waits for the next client. When the system refuses one (or it cannot wait),
// the listener would fall silent with its event never signalled again: the retry timer wakes
// the event loop for another try instead.
void wait_for_next_client(Listening& listening) {
  cancel_retry(listening);
  if (listening.pipe == INVALID_HANDLE_VALUE) listening.pipe = new_pipe_instance(listening, false);
  if (start_waiting(listening)) return;
  if (listening.pipe != INVALID_HANDLE_VALUE) {
    ::CloseHandle(listening.pipe);
    listening.pipe = INVALID_HANDLE_VALUE;
  }
  ::CreateTimerQueueTimer(&listening.retry, nullptr, signal_listener, listening.event, instance_retry_ms, 0,
                          WT_EXECUTEONLYONCE);
}

// Ends a pending connect before its OVERLAPPED goes away, and closes the instance.
void close_waiting(Listening& listening) {
  if (listening.pipe == INVALID_HANDLE_VALUE) return;
  if (!listening.connected && ::CancelIoEx(listening.pipe, &listening.connecting)) {
    DWORD ignored = 0;
    ::GetOverlappedResult(listening.pipe, &listening.connecting, &ignored, TRUE);
  }
  ::CloseHandle(listening.pipe);
  listening.pipe = INVALID_HANDLE_VALUE;
}

}  // namespace

Status check_instance_socket_path(const std::filesystem::path&) { return {}; }

Result<std::optional<InstanceLock>> InstanceLock::try_take(const std::filesystem::path& path) {
  auto name = object_name(path);
  if (!name) return fail("could not open " + win::display(path) + ": " + name.error().text);
  const std::wstring mutex_name = L"Local\\" + *name;
  std::lock_guard held(g_held_mutex);
  if (g_held.contains(mutex_name)) return std::optional<InstanceLock>{};

  auto descriptor = win::owner_only_descriptor();
  if (!descriptor) return fail("could not open " + win::display(path) + ": " + descriptor.error().text);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
  const HANDLE mutex = ::CreateMutexW(&attributes, FALSE, mutex_name.c_str());
  if (mutex == nullptr) return win::fail_last_error("could not open " + win::display(path));
  // An abandoned mutex belonged to an instance that ended without letting go: now it is ours.
  const DWORD state = ::WaitForSingleObject(mutex, 0);
  if (state == WAIT_TIMEOUT) {
    ::CloseHandle(mutex);
    return std::optional<InstanceLock>{};
  }
  if (state != WAIT_OBJECT_0 && state != WAIT_ABANDONED) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(mutex);
    return win::fail_code("could not lock " + win::display(path), error);
  }
  g_held.insert(mutex_name);
  auto* record = new HeldMutex{mutex, mutex_name};
  return std::optional<InstanceLock>(InstanceLock(reinterpret_cast<std::intptr_t>(record)));
}

InstanceLock::~InstanceLock() {
  if (m_handle == closed) return;
  auto* record = reinterpret_cast<HeldMutex*>(m_handle);
  ::ReleaseMutex(record->mutex);
  ::CloseHandle(record->mutex);
  {
    std::lock_guard held(g_held_mutex);
    g_held.erase(record->name);
  }
  delete record;
}

InstanceConnection::InstanceConnection(std::intptr_t handle, std::chrono::milliseconds limit)
    : m_handle(reinterpret_cast<std::intptr_t>(
          new Pipe{reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(std::max<std::int64_t>(limit.count(), 0))})) {}

Result<InstanceConnection> InstanceConnection::connect(const std::filesystem::path& socket_path,
                                                       std::chrono::milliseconds limit) {
  auto name = published_pipe_name(socket_path);
  if (!name) return std::unexpected(name.error());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Identification only: a server may learn who connects but cannot act as this user.
    const HANDLE pipe = ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe != INVALID_HANDLE_VALUE) return InstanceConnection(reinterpret_cast<std::intptr_t>(pipe), limit);
    const DWORD error = ::GetLastError();
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // Every instance is busy with another client: wait for one to be free.
    if (error != ERROR_PIPE_BUSY || left <= 0) return fail(win::system_message(error));
    ::WaitNamedPipeW(name->c_str(), static_cast<DWORD>(left));
  }
}

InstanceConnection::~InstanceConnection() {
  if (m_handle == closed) return;
  ::CloseHandle(pipe_of(m_handle).pipe);
  delete &pipe_of(m_handle);
}

bool InstanceConnection::peer_is_this_user() const {
  const HANDLE pipe = pipe_of(m_handle).pipe;
  DWORD flags = 0;
  if (!::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr)) return false;
  ULONG peer_id = 0;
  const BOOL known = (flags & PIPE_SERVER_END) != 0 ? ::GetNamedPipeClientProcessId(pipe, &peer_id)
                                                    : ::GetNamedPipeServerProcessId(pipe, &peer_id);
  if (!known) return false;
  const HANDLE peer = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, peer_id);
  // A process of another user cannot even be opened for this question.
  if (peer == nullptr) return false;
  auto peer_user = win::process_user(peer);
  ::CloseHandle(peer);
  auto own_user = win::process_user(::GetCurrentProcess());
  return peer_user && own_user &&
         ::EqualSid(const_cast<char*>(peer_user->data()), const_cast<char*>(own_user->data())) != FALSE;
}

void InstanceConnection::let_peer_come_to_the_front() const {
  ULONG peer_id = 0;
  if (::GetNamedPipeServerProcessId(pipe_of(m_handle).pipe, &peer_id)) ::AllowSetForegroundWindow(peer_id);
}

Result<std::size_t> InstanceConnection::read(std::span<char> buffer) {
  return transfer(pipe_of(m_handle), true, buffer.data(), buffer.size());
}

Result<std::size_t> InstanceConnection::write(std::string_view bytes) {
  return transfer(pipe_of(m_handle), false, const_cast<char*>(bytes.data()), bytes.size());
}

Result<InstanceListener> InstanceListener::listen(const std::filesystem::path& socket_path) {
  auto name = random_pipe_name();
  if (!name) return fail("could not open the instance socket: " + name.error().text);
  auto object = published_name_object(socket_path);
  if (!object) return fail("could not open the instance socket: " + object.error().text);
  auto descriptor = win::owner_only_descriptor();
  if (!descriptor) return fail("could not open the instance socket: " + descriptor.error().text);
  auto listening = std::make_unique<Listening>();
  listening->name = std::move(*name);
  listening->descriptor = std::move(*descriptor);
  listening->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (listening->event == nullptr) return win::fail_last_error("could not open the instance socket");
  listening->pipe = new_pipe_instance(*listening, true);
  DWORD error = listening->pipe == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
  // Wine ignores FILE_FLAG_FIRST_PIPE_INSTANCE; counting the instances keeps the promise there.
  DWORD instances = 0;
  if (error == ERROR_SUCCESS &&
      (!::GetNamedPipeHandleStateW(listening->pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) ||
       instances != 1)) {
    error = ERROR_ACCESS_DENIED;
    ::CloseHandle(listening->pipe);
  }
  if (error != ERROR_SUCCESS) {
    ::CloseHandle(listening->event);
    return win::fail_code("could not listen on " + win::display(socket_path), error);
  }
  auto published = publish_pipe_name(*object, listening->name, listening->descriptor);
  if (!published) {
    ::CloseHandle(listening->pipe);
    ::CloseHandle(listening->event);
    return fail("could not listen on " + win::display(socket_path) + ": " + published.error().text);
  }
  listening->published = *published;
  start_waiting(*listening);
  return InstanceListener(reinterpret_cast<std::intptr_t>(listening.release()), socket_path);
}

InstanceListener::~InstanceListener() {
  if (m_handle == closed) return;
  Listening& listening = listening_of(m_handle);
  cancel_retry(listening);
  close_waiting(listening);
  ::CloseHandle(listening.event);
  ::CloseHandle(listening.published);
  delete &listening;
}

std::intptr_t InstanceListener::native_handle() const {
  return reinterpret_cast<std::intptr_t>(listening_of(m_handle).event);
}

std::optional<InstanceConnection> InstanceListener::accept(std::chrono::milliseconds limit) {
  Listening& listening = listening_of(m_handle);
  if (::WaitForSingleObject(listening.event, 0) != WAIT_OBJECT_0) return std::nullopt;
  if (listening.pipe == INVALID_HANDLE_VALUE) {
    // Woken by the retry timer: another try at an instance for the next client.
    wait_for_next_client(listening);
    return std::nullopt;
  }
  if (!listening.connected) {
    DWORD ignored = 0;
    if (!::GetOverlappedResult(listening.pipe, &listening.connecting, &ignored, FALSE)) {
      // The client left before it was taken: wait again on the same instance.
      ::DisconnectNamedPipe(listening.pipe);
      wait_for_next_client(listening);
      return std::nullopt;
    }
  }
  // The connected instance becomes the connection; a new one waits for the next client.
  const HANDLE connected = listening.pipe;
  listening.pipe = INVALID_HANDLE_VALUE;
  wait_for_next_client(listening);
  return InstanceConnection(reinterpret_cast<std::intptr_t>(connected), limit);
}

}  // namespace tavoro::platform
