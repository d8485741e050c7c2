// Linux: the system's sleep and true.
#include "tests/support/test_children.h"

namespace tavoro::testing {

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

}  // namespace tavoro::testing
