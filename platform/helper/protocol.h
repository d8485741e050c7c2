// What the shell and its helper program (platform/helper) agree on. The helper is one small
// static program in two roles, chosen by its argv[0]:
//
// "tavoro-job" — a job's guardian (job_guardian.cc). Started with its end of a socket pair as
// descriptor `guardian_socket` and the shell's process id as its one argument. One datagram
// each way: the shell sends a process group id as a std::int32_t, positive to add it and
// negative to remove it (0 only asks whether the guardian listens); the guardian answers one
// byte, `done`, or `full` when its table of `max_members` groups is full.
//
// "tavoro-start" — the start of a child (process_start.cc), spawned without copying the
// shell's memory. Arguments: "gate" or "no-gate", the shell's process id, the working folder
// (empty: the shell's), then the program and its arguments; the environment is the
// program's. Descriptor `report_fd` reports a failed step as one `StartFailure` and closes
// on exec; with a gate, it waits for one byte on `gate_fd` (the shell's go, once the job has
// the child's group) before it does anything else.
#pragma once

namespace tavoro::platform::helper {

constexpr const char* guardian_name = "tavoro-job";
constexpr int guardian_socket = 3;
constexpr int max_members = 256;
constexpr char done = 1;
constexpr char full = 0;

constexpr const char* start_name = "tavoro-start";
constexpr int report_fd = 3;
constexpr int gate_fd = 4;
enum class StartStep : int { gate, working_folder, exec };
struct StartFailure {
  StartStep step;
  int error;
};

}  // namespace tavoro::platform::helper
