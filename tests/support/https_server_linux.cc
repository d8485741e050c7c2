// Linux: the test authority made by test_authority.sh; the HTTPS server as a child process.
#include "tests/support/https_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/spawn.h"

namespace tavoro::update::testing {

// Runs the script through the shell with both paths in single quotes; any nonzero exit gives a
// TestAuthority whose three paths are empty.
TestAuthority make_test_authority(const std::filesystem::path& folder) {
  const std::string command = "sh '" TAVORO_SOURCE_DIR "/tests/support/test_authority.sh' '" + folder.string() + "'";
  if (std::system(command.c_str()) != 0) return {};
  return {folder / "ca.pem", folder / "server.pem", folder / "server.key"};
}

HttpsServer::HttpsServer(const TestAuthority& authority, const std::filesystem::path& folder, int port)
    : m_folder(folder) {
  int out[2];
  // The server reports its port as the first line of its standard output, carried by this pipe; if
  // the pipe fails, m_pid stays -1 and m_port 0, so running() is false.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  const std::string script = TAVORO_SOURCE_DIR "/tests/support/https_server.py";
  m_pid = tavoro::testing::spawn({"/usr/bin/python3", script, authority.server_cert.string(),
                                  authority.server_key.string(), folder.string(), std::to_string(port)},
                                 tavoro::testing::environment_with(),
                                 {.output = out[1], .error = tavoro::testing::inherit_stream});
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // For example, output "8443\n" gives port 8443; no line or a non-number gives 0.
  m_port = line.empty() ? 0 : std::atoi(line.c_str());
}

HttpsServer::~HttpsServer() {
  // waitpid reaps the killed child so it does not linger as a zombie.
  if (m_pid > 0) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }
}

}  // namespace tavoro::update::testing
