/*
 * Guards the one server record with a single mutex: store swaps a new record in, stop takes it out
 * and kills and reaps its group, and the probes query it in place without removing it.
 */
#include "till_server/backend.h"

#include "common/log.h"

namespace tavoro::till_server {

Result<platform::Job> create_job() { return platform::Job::create(); }

void Backend::store(platform::Process server) {
  std::optional<platform::Process> replaced;
  {
    std::lock_guard lock(m_slot_mutex);
    // The old record is destroyed when store returns, after the lock is released.
    replaced = std::exchange(m_server, std::move(server));
  }
}

bool Backend::stop_server_process() {
  std::lock_guard lock(m_slot_mutex);
  std::optional<platform::Process> server = std::exchange(m_server, std::nullopt);
  if (!server) return false;
  (void)server->kill_group();
  // The process is dropped from the job only after a successful wait.
  if (server->wait()) m_job.remove(server->id());
  log::info(log::target::backend, "the server was stopped");
  server.reset();
  return true;
}

bool Backend::server_gone() {
  std::lock_guard lock(m_slot_mutex);
  if (!m_server) return true;
  auto ended = m_server->try_wait();
  // A failed query and a server still running both give false.
  return ended && ended->has_value();
}

std::optional<int> Backend::server_id() {
  std::lock_guard lock(m_slot_mutex);
  if (!m_server) return std::nullopt;
  return m_server->id();
}

std::optional<Backend::Ended> Backend::ended_server() {
  std::lock_guard lock(m_slot_mutex);
  if (!m_server) return std::nullopt;
  auto ended = m_server->try_wait();
  if (!ended || !ended->has_value()) return std::nullopt;
  return Ended{m_server->id(), **ended};
}

}  // namespace tavoro::till_server
