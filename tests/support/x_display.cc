// A private X display for tests and benchmarks (see x_display.h).
#include "tests/support/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/spawn.h"

namespace tavoro::testing {
namespace {

using namespace std::chrono_literals;

// Each construction makes up to this many start attempts, and the reason for every failed one is
// appended to m_error before the next.
constexpr int attempts = 3;
// Every process on the machine that constructs an XDisplay locks this one path, so their starts
// take turns.
constexpr const char* start_lock = "/tmp/tavoro-test-display.lock";

// Holds the machine-wide turn for starting a display; without the lock file (another user
// owns it) starts simply do not take turns.
class StartTurn {
 public:
  // The file is created with mode 0666, subject to umask, so other users can lock it too. If open
  // fails, m_fd stays negative and no lock is taken.
  StartTurn() : m_fd(open(start_lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
    if (m_fd >= 0) {
      // flock blocks until the exclusive lock is held. A wait broken by a signal (EINTR) is
      // retried, and any other error goes on without the lock.
      while (flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;
  // Closing the only descriptor of this open file releases the flock. O_CLOEXEC keeps spawned
  // servers from inheriting that descriptor and holding the lock.
  ~StartTurn() {
    if (m_fd >= 0) close(m_fd);
  }

 private:
  int m_fd;
};

// Ends a child: SIGTERM, then SIGKILL if it lingers; always reaped.
void end(pid_t& pid) {
  // A pid that is not positive (never spawned, or already ended) is skipped, so end can run twice
  // on the same field.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Polls every 5 ms for up to 5 s. waitpid returns 0 while the child still runs, and any other
  // result ends the loop.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking waitpid that follows reaps the child.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

// The display number Xvfb writes to its pipe, or nothing if it ends or stays silent.
std::string read_display_number(int fd) {
  std::string number;
  // One 20 s budget covers the whole line, not each character.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd watch{fd, POLLIN, 0};
    // The remaining time is recomputed before each poll. A spent budget, a timeout or a poll error
    // all give an empty result.
    if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) return {};
    char c = 0;
    const ssize_t got = read(fd, &c, 1);
    // End of file (Xvfb exited, and no other copy of the write end is open) or a read error gives
    // up.
    if (got <= 0) return {};
    // -displayfd ends the number with a newline, so "1\n" yields "1".
    if (c == '\n') return number;
    number.push_back(c);
  }
}

}  // namespace

XDisplay::XDisplay(int width, int height, Manager manager) {
  // A missing tool is recorded apart from a failed start, through m_tool_missing.
  if (!tool_exists("Xvfb") || (manager == Manager::openbox && !tool_exists("openbox"))) {
    m_error = manager == Manager::openbox ? "Xvfb or openbox is not installed" : "Xvfb is not installed";
    m_tool_missing = true;
    return;
  }
  // Taken before the first attempt and held until the constructor returns, retries included.
  StartTurn turn;
  for (int attempt_number = 1; attempt_number <= attempts; ++attempt_number) {
    std::string why;
    if (attempt(width, height, manager, why)) {
      // Say what was thrown away, for whoever reads a slow test's output.
      if (!m_error.empty()) std::fprintf(stderr, "private display %s after:\n%s", m_name.c_str(), m_error.c_str());
      return;
    }
    // Ends whatever the failed attempt spawned and clears m_name before the next try.
    stop();
    m_error += "attempt " + std::to_string(attempt_number) + ": " + why + "\n";
  }
}

XDisplay::~XDisplay() { stop(); }

bool XDisplay::attempt(int width, int height, Manager manager, std::string& why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    why = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // For example, 1280 by 1024 gives "1280x1024x24", a 24-bit screen.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  // -displayfd 3 asks Xvfb to pick a free display number and write it to descriptor 3, which
  // carries the pipe's write end.
  m_xvfb = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                 environment_with({{"DISPLAY", ""}}), {.pass_as_3 = fds[1]});
  // Closed right after spawning so that Xvfb's exit shows up as end of file in
  // read_display_number.
  close(fds[1]);
  const std::string number = read_display_number(fds[0]);
  close(fds[0]);
  if (number.empty()) {
    why = "Xvfb named no display";
    return false;
  }
  const std::string name = ":" + number;
  // A number on the pipe is not enough; xdpyinfo must connect before the display counts as up.
  if (!eventually([&] { return std::system(("xdpyinfo -display " + name + " >/dev/null 2>&1").c_str()) == 0; })) {
    why = "Xvfb on " + name + " does not answer";
    return false;
  }
  if (manager == Manager::openbox) {
    m_openbox = spawn({"openbox", "--sm-disable"}, environment_with({{"DISPLAY", name}}));
    const bool managed = eventually(
        [&] {
          // _NET_SUPPORTING_WM_CHECK is set on the root window by a running window manager, and
          // xprop prints "window id" only once it exists.
          return run_command("xprop -display " + name + " -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
                 std::string::npos;
        },
        20s);
    if (!managed) {
      why = "openbox did not manage " + name;
      return false;
    }
  }
  // Set only after every check passes, so ok() is true only for a display proven to answer.
  m_name = name;
  return true;
}

void XDisplay::stop() {
  // Openbox, a client of the display, is ended before its Xvfb.
  end(m_openbox);
  end(m_xvfb);
  m_name.clear();
}

std::string run_command(const std::string& command) {
  std::string output;
  // Standard error is discarded, so only standard output is captured. A failed popen gives an
  // empty string.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> buffer;
  std::size_t got = 0;
  while ((got = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) output.append(buffer.data(), got);
  pclose(pipe);
  return output;
}

bool tool_exists(const std::string& name) {
  // Exit status 0 from the shell's command -v means the shell can find name.
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace tavoro::testing
