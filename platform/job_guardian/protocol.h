// What the shell and its job's guardian (main.cc) agree on. The guardian runs as a program of
// its own; the shell starts it with its end of a socket pair as descriptor `socket_fd` and
// the shell's process id as its one argument.
//
// One datagram each way: the shell sends a process group id as a std::int32_t, positive to
// add it and negative to remove it (0 only asks whether the guardian listens); the guardian
// answers one byte, 1 when done and 0 when its table of `max_members` groups is full.
#pragma once

namespace tavoro::platform::job_guardian {

constexpr int socket_fd = 3;
constexpr int max_members = 256;
constexpr char done = 1;
constexpr char full = 0;

}  // namespace tavoro::platform::job_guardian
