// Child processes: one options struct, one spawn call that returns a move-only Process or
// an error, and a run-to-completion helper that captures both output streams. Backends in
// process_linux.cc and process_win.cc. Any thread; one Process is used by one thread at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavoro::platform {

class Job;
struct Completed;

enum class StreamKind {
  null_device,  // /dev/null
  inherit,      // the shell's own stream
  capture,      // a pipe whose reading end the Process keeps (output and error only)
  file,         // a file by path: created or emptied, owner-only (output and error only)
};

struct StreamChoice {
  StreamKind kind = StreamKind::null_device;
  // For a file. Output and error naming the same path share one open file and its offset,
  // so the file keeps the order in which the child wrote them.
  std::filesystem::path path;

  static StreamChoice null_device() { return {StreamKind::null_device, {}}; }
  static StreamChoice inherit() { return {StreamKind::inherit, {}}; }
  static StreamChoice capture() { return {StreamKind::capture, {}}; }
  static StreamChoice file(std::filesystem::path path) { return {StreamKind::file, std::move(path)}; }
};

enum class Session {
  detached,  // own session and process group, no controlling terminal
  shared,    // the shell's session and process group
};

struct ProcessOptions {
  std::filesystem::path program;                                 // run as is; no PATH search
  std::vector<std::string> arguments;                            // after the program name
  std::filesystem::path working_folder;                          // empty: the shell's
  std::vector<std::pair<std::string, std::string>> environment;  // the child's whole environment, in order
  StreamChoice input = StreamChoice::null_device();
  StreamChoice output = StreamChoice::null_device();
  StreamChoice error = StreamChoice::null_device();
  Session session = Session::detached;
  // When set, the child is placed in this job before its program starts (it needs a detached
  // session); a child the job does not accept is killed before it runs anything.
  Job* job = nullptr;
};

struct ExitStatus {
  enum class Kind { exited, signalled };
  Kind kind = Kind::exited;
  int value = 0;  // the exit code, or the number of the signal that ended the process

  static ExitStatus exited(int code) { return {Kind::exited, code}; }
  static ExitStatus signalled(int signal) { return {Kind::signalled, signal}; }
  bool success() const { return kind == Kind::exited && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// A started child. Destroying it closes the shell's ends of its pipes and never kills it; a
// child left running is reaped later so that it does not stay a zombie.
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int id() const { return m_pid; }

  // Reads what the child wrote to a captured standard output so far, waiting for at least
  // one byte; 0 at its end. Error: "standard output is not captured" or the system's message.
  Result<std::size_t> read_output(std::span<char> buffer);

  // Whether the child has ended, without waiting. The child is not reaped, so its process
  // id (and its process group) stays reserved until `wait`.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits for the end of the child and reaps it.
  Result<ExitStatus> wait();

  // Kills the child with SIGKILL; a child with a detached session is killed with its whole
  // process group, so that what it started goes with it. Does nothing once reaped.
  Status kill_group();

 private:
  friend Result<Process> spawn(const ProcessOptions& options);
  friend Result<Completed> run_to_completion(const ProcessOptions& options);
  static constexpr std::intptr_t no_pipe = -1;
  Process(int pid, Session session, std::intptr_t output, std::intptr_t error);
  void release();

  int m_pid = -1;
  Session m_session = Session::detached;
  std::intptr_t m_output = no_pipe;  // the shell's reading ends of captured streams
  std::intptr_t m_error = no_pipe;
  std::optional<ExitStatus> m_reaped;
};

// Starts a child. Errors: "could not enter the working folder {folder}: {message}",
// "{program}: {message}" when it cannot be executed, "could not start a process: {message}"
// when the system cannot create it, or the failed preparation with its system message.
Result<Process> spawn(const ProcessOptions& options);

struct Completed {
  ExitStatus status;
  std::string output;  // everything written to a captured standard output
  std::string error;   // everything written to a captured standard error
};

// Spawns the child and reads both captured streams to their end (together, so a child that
// fills one pipe while the other is read cannot block), then waits for it. A child placed in
// a job leaves the job once reaped.
Result<Completed> run_to_completion(const ProcessOptions& options);

}  // namespace tavoro::platform
