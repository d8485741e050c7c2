// A till server for the core's tests that stop one: a sleeping child (test_children.h) in a job
// of its own, registered as the shell's server. Test thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "platform/job.h"
#include "platform/process.h"
#include "shell/shell_state.h"
#include "tests/support/test_children.h"
#include "till_server/backend.h"

namespace tavoro::testing {

struct RunningServer {
  std::shared_ptr<till_server::Backend> backend;
  int server_id = 0;
};

inline std::optional<RunningServer> register_running_server(shell::ShellState& state) {
  auto job = platform::Job::create();
  EXPECT_TRUE(job) << job.error().text;
  if (!job) return std::nullopt;
  auto server = platform::spawn(sleeping_child());
  EXPECT_TRUE(server) << server.error().text;
  if (!server) return std::nullopt;
  RunningServer running{std::make_shared<till_server::Backend>(std::move(*job)), server->id()};
  running.backend->store(std::move(*server));
  state.backend.store(running.backend);
  return running;
}

}  // namespace tavoro::testing
