// Linux children for the main window's tests.
#include <signal.h>

#include "platform/process.h"

namespace tavoro::shell {

platform::ProcessOptions sleeping_child() {
  platform::ProcessOptions options;
  options.program = "/bin/sleep";
  options.arguments = {"30"};
  return options;
}

bool process_exists(int id) { return ::kill(id, 0) == 0; }

}  // namespace tavoro::shell
