// Windows children for the readiness probe's tests: platform_test_child, copied beside the test.
#include "platform/paths.h"
#include "platform/process.h"

namespace tavoro::till_server {

platform::ProcessOptions lasting_child() {
  platform::ProcessOptions options;
  options.program = platform::executable_folder().value() / L"platform_test_child.exe";
  options.arguments = {"sleep", "30000"};
  return options;
}

platform::ProcessOptions ending_child() {
  platform::ProcessOptions options;
  options.program = platform::executable_folder().value() / L"platform_test_child.exe";
  options.arguments = {"exit", "0"};
  return options;
}

}  // namespace tavoro::till_server
