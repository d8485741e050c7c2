// Backend: the till server's slot (a lock around the record of the running server) and the
// job that ends the server with the shell. One per run, shared by every thread that
// launches, stops or probes the server.
#pragma once

#include <mutex>
#include <optional>

#include "common/error.h"
#include "platform/job.h"
#include "platform/process.h"

namespace tavoro::till_server {

// The job the till server runs in. Error: "could not create the job: {message}".
Result<platform::Job> create_job();

class Backend {
 public:
  explicit Backend(platform::Job job) : m_job(std::move(job)) {}

  platform::Job& job() { return m_job; }

  // Puts a started server into the slot. A record already there is let go: the shell's
  // handles to it close, its process is not terminated (it still ends with the job).
  void store(platform::Process server);

  // Takes the record out of the slot and, still holding the slot's lock, kills the whole
  // server (its process group) and waits for its end; logs "the server was stopped".
  // Returns whether there was a server. Failures to kill or wait are ignored.
  bool stop_server_process();

  // For the readiness probe: true when the slot is empty or its server has ended. A failing
  // query counts as still running. Takes the lock only for the check.
  bool server_gone();

  // The process id of the server in the slot, if there is one (ended or not).
  std::optional<int> server_id();

  // When the slot holds a server that has ended by itself: its process id and how it ended.
  // The record stays in the slot (unreaped) until stop_server takes it.
  struct Ended {
    int id = 0;
    platform::ExitStatus status;
  };
  std::optional<Ended> ended_server();

 private:
  std::mutex m_slot_mutex;
  std::optional<platform::Process> m_server;
  platform::Job m_job;  // declared last: destroyed first, it ends a server still running
};

}  // namespace tavoro::till_server
