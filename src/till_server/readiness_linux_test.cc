// Linux children for the readiness probe's tests.
#include "platform/process.h"

namespace tavoro::till_server {

platform::ProcessOptions lasting_child() {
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

}  // namespace tavoro::till_server
