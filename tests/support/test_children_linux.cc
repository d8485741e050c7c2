// Linux: the system's sleep, true and python3.
#include "tests/support/test_children.h"

#include <string>

namespace tavoro::testing {

// Stays alive thirty seconds, as sleep's argument counts seconds.
platform::ProcessOptions sleeping_child() {
  platform::ProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"30"};
  return options;
}

platform::ProcessOptions ending_child() {
  platform::ProcessOptions options;
  options.program = "/bin/true";
  return options;
}

platform::ProcessOptions listening_child(std::uint16_t port) {
  platform::ProcessOptions options;
  options.program = "/usr/bin/python3";
  // -I runs python isolated from the user's environment and site folder; with -c, the port after
  // the script becomes sys.argv[1], and binding then listening holds it until the sleep ends.
  options.arguments = {"-I", "-c",
                       "import socket, sys, time\n"
                       "s = socket.socket()\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                       "s.listen()\n"
                       "time.sleep(30)\n",
                       std::to_string(port)};
  return options;
}

}  // namespace tavoro::testing
