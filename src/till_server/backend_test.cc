/*
 * Checks the backend slot against real processes: a shell spawned in the backend's job that leaves
 * a background sleep in its group and prints its pid. The tests cover stopping, a server that died
 * by itself, and a replaced record whose process runs on until the job closes.
 */
#include "till_server/backend.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"
#include "tests/support/till_folders.h"

namespace tavoro::till_server {
namespace {

using testing::alive;
using testing::ends_within;

// A stand-in server: a shell that starts a grandchild in its group, reports its pid, then
// sleeps.
struct StartedServer {
  platform::Process process;
  int grandchild;
};

StartedServer start_sleeper(Backend& backend) {
  platform::ProcessOptions options;
  options.program = "/bin/sh";
  // $! prints the background sleep's pid, then exec turns the shell into sleep, so the spawned pid
  // stays the process that is waited on.
  options.arguments = {"-c", "sleep 30 & echo $!; exec sleep 30"};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.output = platform::StreamChoice::capture();
  options.job = &backend.job();
  auto spawned = platform::spawn(options);
  EXPECT_TRUE(spawned) << spawned.error().text;
  char buffer[32] = {};
  // At most 31 bytes are read so the buffer stays zero-terminated for atoi; a failed read gives 0
  // and fails the expectation.
  EXPECT_GT(spawned->read_output(std::span<char>(buffer, sizeof buffer - 1)).value_or(0), 0u);
  return {std::move(*spawned), std::atoi(buffer)};
}

TEST(Backend, stop_ends_the_whole_server_logs_and_empties_the_slot) {
  log::Capture capture;
  Backend backend(create_job().value());
  EXPECT_FALSE(backend.stop_server_process());
  EXPECT_TRUE(backend.server_gone());
  auto server = start_sleeper(backend);
  const int pid = server.process.id();
  backend.store(std::move(server.process));
  EXPECT_FALSE(backend.server_gone());
  EXPECT_TRUE(backend.stop_server_process());
  EXPECT_FALSE(alive(pid));  // waited for while the slot was locked
  // The grandchild shares the killed group but nobody waits for it, hence the two-second
  // allowance.
  EXPECT_TRUE(ends_within(server.grandchild, std::chrono::seconds(2)));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[INFO] the server was stopped"});
  EXPECT_TRUE(backend.server_gone());
  EXPECT_FALSE(backend.stop_server_process());
}

TEST(Backend, a_server_that_ended_by_itself_counts_as_gone) {
  Backend backend(create_job().value());
  auto server = start_sleeper(backend);
  const int pid = server.process.id();
  backend.store(std::move(server.process));
  ::kill(pid, SIGKILL);
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = backend.server_gone();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone);
  EXPECT_TRUE(backend.stop_server_process());  // still reaps it and takes its group down
  EXPECT_TRUE(ends_within(server.grandchild, std::chrono::seconds(2)));
}

TEST(Backend, replacing_a_record_lets_the_old_server_run_until_the_job_ends) {
  int old_pid = 0;
  int old_grandchild = 0;
  {
    Backend backend(create_job().value());
    auto first = start_sleeper(backend);
    old_pid = first.process.id();
    old_grandchild = first.grandchild;
    backend.store(std::move(first.process));
    auto second = start_sleeper(backend);
    backend.store(std::move(second.process));
    EXPECT_TRUE(alive(old_pid));
    EXPECT_TRUE(backend.stop_server_process());
    // Stopping took only the second record, so the first server keeps running.
    EXPECT_TRUE(alive(old_pid));
    EXPECT_TRUE(ends_within(second.grandchild, std::chrono::seconds(2)));
  }  // the job closes with the Backend
  EXPECT_TRUE(ends_within(old_pid, std::chrono::seconds(2)));
  EXPECT_TRUE(ends_within(old_grandchild, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace tavoro::till_server
