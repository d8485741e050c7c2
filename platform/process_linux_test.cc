/*
 * Exercises the Linux process layer through its public calls: spawn, run_to_completion, the
 * Process methods try_wait, wait, kill_group and read_output, and Job. Most tests run /bin/sh
 * through the shell helper, with PATH as the only variable and both streams captured, then compare
 * the captured text or exit status exactly. Processes that are not the test's own children, such
 * as grandchildren started in the background, are watched through kill with signal 0 and /proc,
 * because waitpid only works for direct children. Tests that start long sleepers end them with
 * kill_group, a Job or an explicit SIGKILL.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/job.h"
#include "tests/support/temp_folder.h"

namespace tavoro::platform {
namespace {

// Builds options for /bin/sh -c script with PATH as the only environment variable and both output
// and error captured; any arguments a test appends after the script become $0, $1 and so on inside
// the shell.
ProcessOptions shell(std::string script) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", std::move(script)};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  options.output = StreamChoice::capture();
  options.error = StreamChoice::capture();
  return options;
}

// Signal 0 sends nothing and only checks the id, so this is also true for a zombie that still
// holds its id, and false once the id is reaped.
bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

// Waits for a process that is not our child to disappear, at most `limit`.
bool gone_within(int pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Polls every 10 ms until the deadline; false means the process still ran and was not a zombie
  // at the limit.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_exists(pid)) return true;
    // A zombie whose parent has not reaped it yet counts as gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter follows the command name's closing parenthesis and a space; rfind is used
    // because the name itself may contain ')'. For a stat of "42 (sleep) Z 1 ...", close points at
    // ')' and close + 2 at 'Z'.
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// env prints one line per variable in the order it received them, so the expected text checks the
// order and that a variable with an empty value still arrives. The variable set in the test's own
// environment around the call must not appear, which shows the parent's environment is not passed
// on.
TEST(Process, child_gets_only_the_given_environment_in_order) {
  ProcessOptions options;
  options.program = "/usr/bin/env";
  options.output = StreamChoice::capture();
  options.environment = {{"PATH", "/usr/bin:/bin"}, {"B_SECOND", "2"}, {"A_THIRD", ""}};
  ::setenv("TAVORO_PROCESS_TEST_LEAK", "1", 1);
  auto completed = run_to_completion(options);
  ::unsetenv("TAVORO_PROCESS_TEST_LEAK");
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_EQ(completed->output, "PATH=/usr/bin:/bin\nB_SECOND=2\nA_THIRD=\n");
}

// At about 80 bytes a line, each stream carries roughly 160 KB; exit 3 also checks that the status
// survives the heavy output, and counting lines plus finding the last one shows nothing was lost.
TEST(Process, both_streams_are_captured_in_full_without_blocking_on_a_full_pipe) {
  // Each stream gets far more than a pipe buffer holds, interleaved.
  auto completed = run_to_completion(shell(
      "i=0; while [ $i -lt 2000 ]; do echo out-line-$i-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; "
      "echo err-line-$i-yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy >&2; i=$((i+1)); done; exit 3"));
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_EQ(completed->status, ExitStatus::exited(3));
  EXPECT_EQ(std::count(completed->output.begin(), completed->output.end(), '\n'), 2000);
  EXPECT_EQ(std::count(completed->error.begin(), completed->error.end(), '\n'), 2000);
  EXPECT_NE(completed->output.find("\nout-line-1999-"), std::string::npos);
  EXPECT_NE(completed->error.find("\nerr-line-1999-"), std::string::npos);
}

// /tmp exists but is a folder, so exec fails with permission denied; each message is the program
// or folder followed by the system's text for the error.
TEST(Process, start_failures_carry_their_system_message) {
  struct Case {
    std::string program;
    std::string folder;
    std::string expected;
  } cases[] = {
      {"/nonexistent/python3", "", "/nonexistent/python3: No such file or directory"},
      {"/tmp", "", "/tmp: Permission denied"},
      {"/bin/true", "/nonexistent-folder",
       "could not enter the working folder /nonexistent-folder: No such file or directory"},
  };
  for (const auto& c : cases) {
    ProcessOptions options;
    options.program = c.program;
    options.working_folder = c.folder;
    auto spawned = spawn(options);
    ASSERT_FALSE(spawned) << c.program;
    EXPECT_EQ(spawned.error().text, c.expected);
  }
}

TEST(Process, working_folder_and_arguments_reach_the_program) {
  // With sh -c the first argument after the script becomes $0, so the two appended arguments print
  // as [first arg][second]; the space inside the first shows it stays one argument.
  auto options = shell("pwd; printf '[%s]' \"$0\" \"$1\"");
  options.arguments.push_back("first arg");
  options.arguments.push_back("second");
  options.working_folder = "/tmp";
  auto completed = run_to_completion(options);
  ASSERT_TRUE(completed) << completed.error().text;
  EXPECT_EQ(completed->output, "/tmp\n[first arg][second]");
}

TEST(Process, output_and_error_share_one_file_in_the_order_written) {
  const tavoro::testing::TempFolder folder;
  const auto name = folder / "output";
  // The existing file is longer than the new output and has 0644 rights, so the result proves both
  // truncation and that its rights end up as owner read and write only.
  tavoro::testing::write_file(name, "older and longer content\n");
  std::filesystem::permissions(name, std::filesystem::perms(0644));
  // The alternating writes only come out in this order if both streams write through one open file
  // with a single shared offset.
  auto options = shell("echo one; echo two >&2; echo three; echo four >&2");
  options.output = StreamChoice::file(name);
  options.error = StreamChoice::file(name);
  auto completed = run_to_completion(options);
  ASSERT_TRUE(completed) << completed.error().text;
  const auto rights = std::filesystem::status(name).permissions();
  EXPECT_EQ(tavoro::testing::read_file(name), "one\ntwo\nthree\nfour\n") << "the file is emptied first";
  EXPECT_EQ(rights, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Process, an_output_file_that_cannot_be_opened_is_named_in_the_error) {
  auto options = shell("echo one");
  options.output = StreamChoice::file("/nonexistent-folder/out.log");
  auto spawned = spawn(options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "could not open /nonexistent-folder/out.log: No such file or directory");
}

TEST(Process, detached_child_has_its_own_session_and_no_terminal) {
  // ps prints session id, group id, process id and terminal for the shell itself ($$); shell()
  // leaves the session at its default, which this test expects to be detached.
  auto completed = run_to_completion(shell("ps -o sid= -o pgid= -o pid= -o tty= -p $$"));
  ASSERT_TRUE(completed) << completed.error().text;
  std::istringstream fields(completed->output);
  int sid = 0, pgid = 0, pid = 0;
  std::string tty;
  fields >> sid >> pgid >> pid >> tty;
  // A session and group id equal to the pid make the shell a session leader, and '?' means it has
  // no controlling terminal.
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);
  EXPECT_EQ(tty, "?");
}

TEST(Process, try_wait_sees_the_end_without_reaping_and_wait_returns_the_status) {
  // With the null device as input, read hits end of file at once and fails, so the script reaches
  // exit 7 without waiting.
  auto options = shell("read line; exit 7");
  options.input = StreamChoice::null_device();
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().text;
  auto status = spawned->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exited(7));

  auto sleeper = spawn(shell("exec sleep 30"));
  ASSERT_TRUE(sleeper);
  auto running = sleeper->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(sleeper->kill_group());
  // Polls up to 500 times at 2 ms, about one second, for the kill to take effect.
  for (int i = 0; i < 500; ++i) {
    running = sleeper->try_wait();
    if (running && running->has_value()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(running && running->has_value());
  EXPECT_EQ(**running, ExitStatus::signalled(SIGKILL));
  // Not reaped yet: the zombie still holds the id.
  EXPECT_TRUE(process_exists(sleeper->id()));
  EXPECT_EQ(sleeper->wait().value(), ExitStatus::signalled(SIGKILL));
}

TEST(Process, kill_group_ends_what_the_child_started) {
  // The shell starts a background sleep, prints its id, then replaces itself with a second sleep,
  // so the child is the sleep the signal hits and the grandchild shares its process group.
  auto options = shell("sleep 30 & echo $!; exec sleep 30");
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().text;
  char buffer[32] = {};
  // One byte of the buffer stays free so the text remains NUL-terminated for atoi, which stops at
  // the newline after the id.
  ASSERT_GT(spawned->read_output(std::span<char>(buffer, sizeof buffer - 1)).value_or(0), 0u);
  const int grandchild = std::atoi(buffer);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(spawned->kill_group());
  EXPECT_EQ(spawned->wait().value(), ExitStatus::signalled(SIGKILL));
  // The grandchild is not this process's child, so it is watched through gone_within rather than
  // waited for.
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(2)));
}

TEST(Process, dropping_a_process_does_not_kill_it) {
  int pid = 0;
  {
    auto spawned = spawn(shell("exec sleep 30"));
    ASSERT_TRUE(spawned);
    pid = spawned->id();
  }
  // Destroying the Process must leave the child running; the test then kills it itself so the
  // sleeper does not linger.
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
}

TEST(Job, closing_the_job_ends_its_groups_with_their_grandchildren) {
  auto job = Job::create();
  ASSERT_TRUE(job) << job.error().text;
  auto options = shell("sleep 30 & echo $!; exec sleep 30");
  options.job = &*job;
  auto spawned = spawn(options);
  ASSERT_TRUE(spawned) << spawned.error().text;
  char buffer[32] = {};
  ASSERT_GT(spawned->read_output(std::span<char>(buffer, sizeof buffer - 1)).value_or(0), 0u);
  const int grandchild = std::atoi(buffer);
  *job = Job::create().value();  // the old job closes here
  // Closing the job kills its members with SIGKILL, which wait then reports for the child itself.
  EXPECT_EQ(spawned->wait().value(), ExitStatus::signalled(SIGKILL));
  EXPECT_TRUE(gone_within(grandchild, std::chrono::seconds(2)));
}

TEST(Job, its_groups_end_when_the_owner_is_killed_while_a_fork_of_the_owner_lives_on) {
  // The owner: makes a job with a member, then forks a copy of itself that never reaches
  // exec (as a child waiting at its gate does) and so holds every descriptor the owner has.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The owner and everything it starts live in a forked copy of the test, so killing the owner
  // does not end the test.
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    auto job = Job::create();
    // Forked copies leave through _exit, so the test framework's exit handlers and buffered output
    // never run a second time.
    if (!job) ::_exit(1);
    auto options = shell("exec sleep 30");
    options.job = &*job;
    auto spawned = spawn(options);
    if (!spawned) ::_exit(1);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::sleep(30);
      ::_exit(0);
    }
    const int pids[2] = {spawned->id(), holder};
    // Reports the member's and the holder's ids to the test in a single write of two ints.
    if (::write(report[1], pids, sizeof pids) != static_cast<ssize_t>(sizeof pids)) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  int pids[2] = {};
  // Blocks until the owner has started both and written their ids.
  ASSERT_EQ(::read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  ::close(report[0]);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  // With the owner killed and reaped, the member must still end even though the holder keeps
  // copies of all the owner's descriptors.
  EXPECT_TRUE(gone_within(pids[0], std::chrono::seconds(5))) << "the member outlived its job's owner";
  ::kill(pids[1], SIGKILL);
  // Cleanup: the holder always needs killing, the member only if the expectation above failed.
  if (process_exists(pids[0])) ::kill(pids[0], SIGKILL);
}

TEST(Job, a_job_child_needs_a_detached_session_and_its_start_failures_are_reported) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  ProcessOptions options;
  options.program = "/nonexistent/python3";
  options.job = &*job;
  // A job child still reports an exec failure in the same form as a child without a job.
  auto spawned = spawn(options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "/nonexistent/python3: No such file or directory");

  // A shared session with a job is rejected before anything is started.
  options.session = Session::shared;
  spawned = spawn(options);
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text, "a process in a job needs a detached session");
}

// The job's guardian among our children, found by its name.
int find_guardian() {
  // Each numeric entry under /proc is a process; its stat names the process in parentheses,
  // followed by the state and the parent id.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    if (text.find("(tavoro-job)") == std::string::npos) continue;
    // Fields after ') ' are the state letter and then the parent id; only a live guardian whose
    // parent is this test process is returned, and -1 means none was found.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    char state = 0;
    int parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid() && state != 'Z') return std::stoi(name);
  }
  return -1;
}

TEST(Job, a_process_the_job_cannot_take_is_killed_before_its_program_runs) {
  auto job = Job::create();
  ASSERT_TRUE(job);
  // Creating the job leaves a guardian process as a child of the test, found here by its name.
  const int guardian = find_guardian();
  ASSERT_GT(guardian, 0);
  // With its guardian killed, the job can no longer take members.
  ASSERT_EQ(::kill(guardian, SIGKILL), 0);
  const tavoro::testing::TempFolder folder;
  const std::string marker = (folder / "ran").string();
  auto options = shell("touch " + marker);
  options.job = &*job;
  auto spawned = spawn(options);
  ASSERT_FALSE(spawned);
  EXPECT_TRUE(spawned.error().text.starts_with("could not place the process in its job: the job's guardian is gone"))
      << spawned.error().text;
  // The marker file is absent only if the shell never ran, so the child was ended before its
  // program started.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace tavoro::platform
