// Windows children for the main window's tests: platform_test_child, copied beside the test.
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/windows_processes.h"

namespace tavoro::shell {

platform::ProcessOptions sleeping_child() {
  platform::ProcessOptions options;
  options.program = platform::executable_folder().value() / L"platform_test_child.exe";
  options.arguments = {"sleep", "30000"};
  return options;
}

bool process_exists(int id) { return testing::process_running(id); }

}  // namespace tavoro::shell
