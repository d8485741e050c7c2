/*
 * Runs the Windows process layer against a test child program from the executable folder, driven
 * by command words each test passes (env, out, err, exit, sleep, child, cwd, args) and checked by
 * comparing its output exactly. Coverage spans the environment block, both captured streams, start
 * failures, argument quoting, the shared output file, full exit codes, try_wait and wait,
 * kill_group and Job ending grandchildren, and start_detached. Grandchildren report their ids
 * through a file that grandchild_id polls, and are then watched with testing::process_running,
 * since they are not this process's children.
 */
#include "platform/process.h"

#include <windows.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/detached.h"
#include "platform/job.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"
#include "tests/support/windows_processes.h"

namespace tavoro::platform {
namespace {

using namespace std::chrono_literals;
using tavoro::testing::TempFolder;

std::filesystem::path test_child() { return executable_folder().value() / L"stand_in_python.exe"; }

// Options that run the test child with the given command words and capture both output and error.
ProcessOptions child(std::vector<std::string> arguments) {
  ProcessOptions options;
  options.program = test_child();
  options.arguments = std::move(arguments);
  options.output = StreamChoice::capture();
  options.error = StreamChoice::capture();
  return options;
}

// Polls every 20 ms until the id no longer runs; false if it still runs at the limit.
bool gone_within(int id, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!testing::process_running(id)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The id a child wrote to the file once it started its own child.
int grandchild_id(const std::filesystem::path& file) {
  // Waits up to 10 s for the child to write the file, then parses its whole text as the id; 0
  // means nothing arrived.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = testing::read_file(file);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// Variables the wine loader adds to every child's environment (Windows itself adds none).
bool added_by_wine(std::string_view line) {
  return line.starts_with("WINE") || line.starts_with("SystemDrive=") || line.starts_with("SystemRoot=");
}

TEST(WindowsProcess, child_gets_only_the_given_environment_in_order) {
  auto options = child({"env"});
  // The values include an empty one and non-ASCII text, checking the conversion to wide text as
  // well as the order; the variable set around the call must not leak into the child.
  options.environment = {{"PATH", "C:\\windows"}, {"B_SECOND", "2"}, {"A_THIRD", ""}, {"UNICODE", "Grüße €"}};
  ::SetEnvironmentVariableW(L"TAVORO_PROCESS_TEST_LEAK", L"1");
  auto completed = run_to_completion(options);
  ::SetEnvironmentVariableW(L"TAVORO_PROCESS_TEST_LEAK", nullptr);
  ASSERT_TRUE(completed) << completed.error().text;
  std::istringstream lines(completed->output);
  std::string given;
  for (std::string line; std::getline(lines, line);) {
    if (!added_by_wine(line)) given += line + "\n";
  }
  EXPECT_EQ(given, "PATH=C:\\windows\nB_SECOND=2\nA_THIRD=\nUNICODE=Grüße €\n");
}

TEST(WindowsProcess, both_streams_are_captured_in_full_without_blocking_on_a_full_pipe) {
  // 300000 bytes to error, then 300000 to output, then 10 more to error: far more than a pipe
  // holds, so reading one stream to its end before the other would leave the child blocked; error
  // totals 300010.
  auto completed = run_to_completion(child({"err", "300000", "out", "300000", "err", "10"}));
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_EQ(completed->output, std::string(300000, 'o'));
  EXPECT_EQ(completed->error, std::string(300010, 'e'));
  EXPECT_TRUE(completed->status.success());
}

TEST(WindowsProcess, start_failures_carry_their_system_message) {
  ProcessOptions missing;
  missing.program = L"C:\\no\\such\\program.exe";
  auto started = spawn(missing);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("C:\\no\\such\\program.exe: ")) << started.error().text;

  auto options = child({});
  options.working_folder = L"C:\\no\\such\\folder";
  started = spawn(options);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().text.starts_with("could not enter the working folder C:\\no\\such\\folder: "))
      << started.error().text;
}

TEST(WindowsProcess, working_folder_and_arguments_reach_the_program_unchanged) {
  TempFolder folder;
  // Arguments with spaces, an empty string, quotes, trailing and doubled backslashes and a tab
  // check that quoting returns each one unchanged; the child prints the folder, then one argument
  // per line.
  auto options = child({"cwd", "args", "plain", "with space", "", "quote\"inside", "trailing\\", "back\\\\\"slash",
                        "tab\there", "ünïcödé"});
  options.working_folder = folder.path();
  auto completed = run_to_completion(options);
  ASSERT_TRUE(completed) << completed.error().text;
  std::istringstream lines(completed->output);
  std::string cwd;
  std::getline(lines, cwd);
  // equivalent compares the folders as files rather than as text, since the reported path may be
  // spelled differently.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(cwd), folder.path())) << cwd;
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "plain\nwith space\n\nquote\"inside\ntrailing\\\nback\\\\\"slash\ntab\there\nünïcödé\n");
}

TEST(WindowsProcess, output_and_error_share_one_file_in_the_order_written) {
  TempFolder folder;
  ProcessOptions options = child({"out", "3", "err", "2", "out", "1"});
  options.output = StreamChoice::file(folder / "server.log");
  options.error = StreamChoice::file(folder / "server.log");
  auto completed = run_to_completion(options);
  ASSERT_TRUE(completed) << completed.error().text;
  // Three, two and one bytes land as oooeeo only if both streams share one file offset.
  EXPECT_EQ(testing::read_file(folder / "server.log"), "oooeeo");
}

TEST(WindowsProcess, exit_codes_keep_all_their_bits) {
  // 0xc0000005 has the top bit set and must come back unchanged when the int is cast back to 32
  // bits.
  for (const auto& [text, code] : {std::pair{"0", 0u}, {"1", 1u}, {"0xc0000005", 0xc0000005u}}) {
    auto completed = run_to_completion(child({"exit", text}));
    ASSERT_TRUE(completed) << completed.error().text;
    EXPECT_EQ(completed->status.kind, ExitStatus::Kind::exited);
    EXPECT_EQ(static_cast<std::uint32_t>(completed->status.value), code) << text;
  }
}

TEST(WindowsProcess, try_wait_sees_the_end_and_wait_returns_the_status) {
  auto started = spawn(child({"sleep", "300", "exit", "7"}));
  ASSERT_TRUE(started) << started.error().text;
  auto early = started->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  auto status = started->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(7));
  // After wait, try_wait returns the cached status.
  auto late = started->try_wait();
  ASSERT_TRUE(late && late->has_value());
  EXPECT_EQ(**late, ExitStatus::exited(7));
}

TEST(WindowsProcess, kill_group_ends_what_the_child_started) {
  TempFolder folder;
  auto started = spawn(child({"child", (folder / "id").string(), "sleep", "60000"}));
  ASSERT_TRUE(started) << started.error().text;
  const int grandchild = grandchild_id(folder / "id");
  ASSERT_NE(grandchild, 0);
  ASSERT_TRUE(testing::process_running(grandchild));
  // kill_group ends the child's group job, so the grandchild must end too, and the killed child's
  // status is not success.
  ASSERT_TRUE(started->kill_group());
  auto status = started->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(WindowsProcess, dropping_a_process_does_not_kill_it) {
  int id = 0;
  {
    auto started = spawn(child({"sleep", "1000"}));
    ASSERT_TRUE(started) << started.error().text;
    id = started->id();
  }
  // The child keeps running after its Process is destroyed and then ends on its own within the
  // limit.
  EXPECT_TRUE(testing::process_running(id));
  EXPECT_TRUE(gone_within(id, 10s));
}

TEST(WindowsJob, closing_the_job_ends_its_children_with_what_they_started) {
  TempFolder folder;
  int child_id = 0;
  int grandchild = 0;
  {
    auto job = Job::create();
    ASSERT_TRUE(job) << job.error().text;
    auto options = child({"child", (folder / "id").string(), "sleep", "60000"});
    options.job = &*job;
    auto started = spawn(options);
    ASSERT_TRUE(started) << started.error().text;
    child_id = started->id();
    grandchild = grandchild_id(folder / "id");
    ASSERT_NE(grandchild, 0);
    ASSERT_TRUE(testing::process_running(child_id));
  }
  // Leaving the block destroyed the Job, which must end both the child and the grandchild it
  // started.
  EXPECT_TRUE(gone_within(child_id, 5s));
  EXPECT_TRUE(gone_within(grandchild, 5s));
}

TEST(WindowsJob, a_job_child_needs_a_detached_session) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  auto options = child({});
  options.job = &*job;
  options.session = Session::shared;
  auto started = spawn(options);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text, "a process in a job needs a detached session");
}

TEST(WindowsDetached, a_detached_program_gets_its_arguments_and_outlives_the_call) {
  TempFolder folder;
  const auto id_file = folder / "started by shell execute";
  // The grandchild started through start_detached is ended here directly, as no Process or Job
  // owns it.
  ASSERT_TRUE(start_detached(test_child(), {"child", id_file.string()}));
  const int grandchild = grandchild_id(id_file);
  ASSERT_NE(grandchild, 0);
  const HANDLE sleeper = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(grandchild));
  ASSERT_NE(sleeper, nullptr);
  ::TerminateProcess(sleeper, 1);
  ::CloseHandle(sleeper);

  // A missing program must give a non-empty error.
  const auto missing = start_detached(L"C:\\no\\such\\setup.exe", {"/P", "/UPDATE", "/R", "/ARGS"});
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().text.empty());
}

}  // namespace
}  // namespace tavoro::platform
