// Windows: CreateProcessW with an explicit Unicode environment block, a working folder, the
// three standard handles as the only inherited handles, and CREATE_NO_WINDOW. A child that
// joins a job is created suspended, placed in the job and only then resumed, so it never
// runs unguarded. A child with a detached session also gets a job of its own, nested in the
// shell's, which is its "process group": kill_group ends it with all it started.
//
// The header keeps only the child's id; the process handle (which keeps that id from being
// reused while the Process lives) and the group job are kept here, by id.
#include "platform/process.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/job.h"
#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

// Owns one Windows handle and closes it on destruction or reset, and can only be moved.
// INVALID_HANDLE_VALUE is stored as nullptr, so failures from CreateFileW and from calls that
// return NULL both test false.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      m_handle = std::exchange(other.m_handle, nullptr);
    }
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const { return m_handle; }
  // Hands the handle over without closing it, as spawn does with the pipe reading ends it gives to
  // Process.
  HANDLE release() { return std::exchange(m_handle, nullptr); }
  void reset() {
    if (m_handle != nullptr) ::CloseHandle(m_handle);
    m_handle = nullptr;
  }
  explicit operator bool() const { return m_handle != nullptr; }

 private:
  HANDLE m_handle = nullptr;
};

// What the registry holds for each live child, keyed by its process id.
struct Child {
  UniqueHandle process;
  UniqueHandle group;  // the child's own job (detached session only)
};

// Guards g_children, which spawn, release, kill_group and the wait calls reach, possibly from
// different threads.
std::mutex g_children_mutex;
std::map<int, Child> g_children;

// Returns the registered handle without duplicating it; it stays valid only until release erases
// the entry, and nullptr means the id was never registered or was already released.
HANDLE process_handle(int id) {
  std::lock_guard lock(g_children_mutex);
  const auto found = g_children.find(id);
  return found == g_children.end() ? nullptr : found->second.process.get();
}

// Each entry becomes name=value followed by NUL, in the given order, and one more NUL ends the
// block, so {{"A","1"}} yields L"A=1\0\0". Values are widened with win::to_wide, which lets
// non-ASCII values reach the child.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& environment) {
  std::wstring block;
  for (const auto& [name, value] : environment) {
    block += win::to_wide(name);
    block += L'=';
    block += win::to_wide(value);
    block += L'\0';
  }
  if (block.empty()) block += L'\0';  // an empty block still ends with two NULs
  block += L'\0';
  return block;
}

// Duplicates a handle within this process as inheritable with the same access, leaving the
// original untouched; used for the shell's own standard handles and for sharing one output file
// between output and error.
Result<UniqueHandle> inheritable_copy(HANDLE handle) {
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return win::fail_last_error("could not connect the standard streams");
  }
  return UniqueHandle(copy);
}

Result<UniqueHandle> open_null_device() {
  // Opened inheritable and for both reading and writing, so the same kind of handle serves any of
  // the three streams.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE handle = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inherit, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win::fail_last_error("could not open the null device");
  return UniqueHandle(handle);
}

Result<UniqueHandle> open_output_file(const std::filesystem::path& path) {
  auto descriptor = win::owner_only_descriptor();
  if (!descriptor) return std::unexpected(descriptor.error());
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), TRUE};
  // CREATE_ALWAYS empties an existing file; the sharing mode lets others read or delete it while
  // the child writes, but not write to it.
  const HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &attributes,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return win::fail_last_error("could not open " + win::display(path));
  return UniqueHandle(handle);
}

Result<std::size_t> read_pipe(HANDLE pipe, std::span<char> buffer) {
  DWORD got = 0;
  // ReadFile takes a DWORD length, so requests are capped at 1 GiB; a larger buffer simply gets a
  // shorter read.
  const DWORD length = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1 << 30));
  if (::ReadFile(pipe, buffer.data(), length, &got, nullptr)) return static_cast<std::size_t>(got);
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE) return std::size_t{0};  // the child closed its end
  return fail(win::system_message(error));
}

}  // namespace

// output and error are the pipe reading ends as integer handle values, or no_pipe for a stream
// that is not captured.
Process::Process(int pid, Session session, std::intptr_t output, std::intptr_t error)
    : m_pid(pid), m_session(session), m_output(output), m_error(error) {}

// The source is left with id -1 and no pipes, so its own release closes and erases nothing.
Process::Process(Process&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_session(other.m_session),
      m_output(std::exchange(other.m_output, no_pipe)),
      m_error(std::exchange(other.m_error, no_pipe)),
      m_reaped(std::exchange(other.m_reaped, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    m_pid = std::exchange(other.m_pid, -1);
    m_session = other.m_session;
    m_output = std::exchange(other.m_output, no_pipe);
    m_error = std::exchange(other.m_error, no_pipe);
    m_reaped = std::exchange(other.m_reaped, std::nullopt);
  }
  return *this;
}

Process::~Process() { release(); }

// Closing the handles never ends the child: its group job has no kill-on-close limit.
void Process::release() {
  if (m_output != no_pipe) ::CloseHandle(reinterpret_cast<HANDLE>(m_output));
  if (m_error != no_pipe) ::CloseHandle(reinterpret_cast<HANDLE>(m_error));
  m_output = m_error = no_pipe;
  // Erasing the entry closes the process handle and the group job through UniqueHandle; a
  // moved-from object, with id -1, skips this.
  if (m_pid > 0) {
    std::lock_guard lock(g_children_mutex);
    g_children.erase(m_pid);
  }
  m_pid = -1;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  // A status cached by wait is returned again without touching the registry.
  if (m_reaped) return m_reaped;
  const HANDLE process = process_handle(m_pid);
  if (process == nullptr) return fail("could not query the process: no such child");
  // A zero timeout only polls: WAIT_TIMEOUT means still running and gives an empty optional. This
  // path caches nothing, so a later wait still waits and stores the status.
  const DWORD state = ::WaitForSingleObject(process, 0);
  if (state == WAIT_TIMEOUT) return std::optional<ExitStatus>();
  if (state != WAIT_OBJECT_0) return win::fail_last_error("could not query the process");
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return win::fail_last_error("could not query the process");
  // The 32-bit exit code is cast to int, so a code like 0xc0000005 reads back unchanged when cast
  // to uint32.
  return std::optional(ExitStatus::exited(static_cast<int>(code)));
}

Result<ExitStatus> Process::wait() {
  if (m_reaped) return *m_reaped;
  const HANDLE process = process_handle(m_pid);
  if (process == nullptr) return fail("could not wait for the process: no such child");
  if (::WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return win::fail_last_error("could not wait for the process");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return win::fail_last_error("could not wait for the process");
  // Caching the status lets later wait, try_wait and kill_group calls answer without the handle.
  m_reaped = ExitStatus::exited(static_cast<int>(code));
  return *m_reaped;
}

// The exit code of a killed process, as Windows' own tools use: 1.
Status Process::kill_group() {
  if (m_reaped || m_pid <= 0) return {};
  // The lock is held across both terminations, so release cannot close the handles in between.
  std::lock_guard lock(g_children_mutex);
  const auto found = g_children.find(m_pid);
  if (found == g_children.end()) return {};
  // Terminating the group job ends the child and everything it started; a shared-session child has
  // no group and is ended by TerminateProcess alone.
  if (found->second.group && !::TerminateJobObject(found->second.group.get(), 1)) {
    return win::fail_last_error("could not kill the process");
  }
  // A child already ended, by the job above or by itself, needs nothing more.
  if (::WaitForSingleObject(found->second.process.get(), 0) == WAIT_OBJECT_0) return {};
  // An access-denied failure is taken as success, since that is how Windows reports a process that
  // has already exited.
  if (!::TerminateProcess(found->second.process.get(), 1) && ::GetLastError() != ERROR_ACCESS_DENIED) {
    return win::fail_last_error("could not kill the process");
  }
  return {};
}

Result<Process> spawn(const ProcessOptions& options) {
  // Option checks come first, before any handle or pipe exists.
  if (options.job && options.session != Session::detached) {
    return fail("a process in a job needs a detached session");
  }
  // Only output and error have reading ends in a Process, so input can be inherited or the null
  // device but never captured.
  if (options.input.kind == StreamKind::capture) return fail("standard input cannot be captured");
  const std::string program_text = win::display(options.program);

  // Checking the folder here makes the error name the folder: a path that exists but is a file
  // gets ERROR_DIRECTORY, a missing one the system's own error.
  if (!options.working_folder.empty()) {
    const DWORD attributes = ::GetFileAttributesW(options.working_folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return fail("could not enter the working folder " + win::display(options.working_folder) + ": " +
                  win::system_message(error));
    }
  }

  // Per standard stream: the inheritable handle the child gets and, for a capture, the
  // shell's reading end.
  std::array<UniqueHandle, 3> sources;
  std::array<UniqueHandle, 3> readers;
  // Indexes 0, 1 and 2 mean input, output and error throughout the loop and the arrays beside it.
  const std::array<const StreamChoice*, 3> choices{&options.input, &options.output, &options.error};
  const std::array<DWORD, 3> own_streams{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (std::size_t i = 0; i < 3; ++i) {
    // Starts as an empty handle only so the Result has a value; each case replaces it.
    Result<UniqueHandle> source = UniqueHandle();
    switch (choices[i]->kind) {
      case StreamKind::null_device:
        source = open_null_device();
        break;
      case StreamKind::inherit: {
        const HANDLE own = ::GetStdHandle(own_streams[i]);
        // A shell with no standard handle of its own gives the child the null device instead, so
        // each of the three slots holds an open handle.
        source = (own == nullptr || own == INVALID_HANDLE_VALUE) ? open_null_device() : inheritable_copy(own);
        break;
      }
      case StreamKind::capture: {
        HANDLE read_end = nullptr;
        HANDLE write_end = nullptr;
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&read_end, &write_end, &inherit, 0)) return win::fail_last_error("could not create a pipe");
        ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        readers[i] = UniqueHandle(read_end);
        source = UniqueHandle(write_end);
        break;
      }
      case StreamKind::file:
        if (i == 0) return fail("standard input cannot be a file");
        // Output and error on the same path share one open file, and so its offset.
        if (i == 2 && choices[1]->kind == StreamKind::file && choices[1]->path == choices[2]->path) {
          source = inheritable_copy(sources[1].get());
        } else {
          // A different path, or output alone, gets its own file; two opens of one path would each
          // keep their own offset and overwrite each other.
          source = open_output_file(choices[i]->path);
        }
        break;
    }
    // On failure, handles already opened for earlier streams are closed by their UniqueHandle on
    // return.
    if (!source) return std::unexpected(source.error());
    sources[i] = std::move(*source);
  }

  // Exactly the three standard handles are inherited, whatever else is inheritable now.
  std::array<HANDLE, 3> inherited{sources[0].get(), sources[1].get(), sources[2].get()};
  SIZE_T list_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
  std::vector<std::byte> list_memory(list_size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &list_size)) {
    return win::fail_last_error("could not prepare the process");
  }
  // ListEnd deletes the attribute list on every return from here on, success or failure.
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { ::DeleteProcThreadAttributeList(list); }
  } list_end{attributes};
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr)) {
    return win::fail_last_error("could not prepare the process");
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  // STARTF_USESTDHANDLES makes the child use the three handles below instead of the shell's.
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = sources[0].get();
  startup.StartupInfo.hStdOutput = sources[1].get();
  startup.StartupInfo.hStdError = sources[2].get();
  startup.lpAttributeList = attributes;

  std::wstring command_line;
  win::append_argument(command_line, options.program.native());
  // The program is also the first word of the command line; win::append_argument quotes each
  // argument so the child splits it back into the same list.
  for (const auto& argument : options.arguments) win::append_argument(command_line, win::to_wide(argument));
  std::wstring environment = environment_block(options.environment);
  const bool detached = options.session == Session::detached;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
  // CREATE_NEW_PROCESS_GROUP also gives a detached child its own console group; a shared-session
  // child starts running at once and gets no group job.
  if (detached) flags |= CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED;

  PROCESS_INFORMATION created{};
  // Inheriting is switched on, but the handle list limits it to the three standard handles;
  // CreateProcessW may write into the command line, hence the non-const buffer.
  if (!::CreateProcessW(options.program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                        options.working_folder.empty() ? nullptr : options.working_folder.c_str(), &startup.StartupInfo,
                        &created)) {
    return fail(program_text + ": " + win::system_message(::GetLastError()));
  }
  // The shell's copies of the child's ends are closed at once; otherwise the shell would hold
  // every output pipe open and a read would never see the end of stream after the child exits.
  for (auto& source : sources) source.reset();
  // The thread handle is needed only to resume a suspended child and is closed when spawn returns.
  UniqueHandle thread(created.hThread);
  Child child{UniqueHandle(created.hProcess), UniqueHandle()};
  const int id = static_cast<int>(created.dwProcessId);

  if (detached) {
    // Terminates and waits for the suspended child, so it never runs its program and is gone
    // before the error returns; its handles then close with the Child.
    const auto give_up = [&](std::string text) -> Result<Process> {
      ::TerminateProcess(child.process.get(), 1);
      ::WaitForSingleObject(child.process.get(), INFINITE);
      return fail(std::move(text));
    };
    if (options.job) {
      // The caller's job takes the child first, and the child's own group job below then nests
      // inside it.
      if (auto added = options.job->add(id); !added) {
        return give_up("could not place the process in its job: " + added.error().text);
      }
    }
    // The child's own job, nested in the shell's: what the child starts joins it.
    child.group = UniqueHandle(::CreateJobObjectW(nullptr, nullptr));
    if (!child.group || !::AssignProcessToJobObject(child.group.get(), child.process.get())) {
      return give_up("could not detach the process: " + win::system_message(::GetLastError()));
    }
    // ResumeThread returns (DWORD)-1 on failure; any other value is the previous suspend count.
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      return give_up("could not start the process: " + win::system_message(::GetLastError()));
    }
  }
  {
    std::lock_guard lock(g_children_mutex);
    // A child is registered only after every step succeeded, so failed starts leave no entry
    // behind.
    g_children[id] = std::move(child);
  }
  // The reading ends of output and error pass to the Process, which closes them in release.
  return Process(id, options.session, reinterpret_cast<std::intptr_t>(readers[1].release()),
                 reinterpret_cast<std::intptr_t>(readers[2].release()));
}

// A single read, which may return fewer bytes than the buffer holds, and 0 once every writing end
// is closed.
Result<std::size_t> Process::read_output(std::span<char> buffer) {
  if (m_output == no_pipe) return fail("standard output is not captured");
  return read_pipe(reinterpret_cast<HANDLE>(m_output), buffer);
}

Result<Completed> run_to_completion(const ProcessOptions& options) {
  auto spawned = spawn(options);
  if (!spawned) return std::unexpected(spawned.error());
  // The Process lives until this function returns, so its pipes and registry entry are released
  // then.
  Process process = std::move(*spawned);
  Completed completed;
  // Standard error is drained on a thread of its own, so that a child that fills one pipe
  // while the other is being read never blocks.
  const auto drain = [](std::intptr_t pipe, std::string& sink) {
    if (pipe == Process::no_pipe) return;
    char buffer[65536];
    for (;;) {
      // Reads up to 64 KiB at a time until the end of stream or a read error, appending what
      // arrives.
      auto got = read_pipe(reinterpret_cast<HANDLE>(pipe), buffer);
      if (!got || *got == 0) return;
      sink.append(buffer, *got);
    }
  };
  std::thread error_reader(drain, process.m_error, std::ref(completed.error));
  drain(process.m_output, completed.output);
  error_reader.join();
  // The status is taken only after both streams have reached their end.
  auto status = process.wait();
  if (!status) return std::unexpected(status.error());
  completed.status = *status;
  return completed;
}

}  // namespace tavoro::platform
