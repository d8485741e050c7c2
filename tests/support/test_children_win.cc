// Windows: stand_in_python beside the test program.
#include "tests/support/test_children.h"

#include <string>

#include "platform/paths.h"

namespace tavoro::testing {
namespace {

platform::ProcessOptions test_child(std::vector<std::string> arguments) {
  platform::ProcessOptions options;
  options.program = platform::executable_folder().value() / L"stand_in_python.exe";
  options.arguments = std::move(arguments);
  return options;
}

}  // namespace

platform::ProcessOptions sleeping_child() { return test_child({"sleep", "30000"}); }

platform::ProcessOptions ending_child() { return test_child({"exit", "0"}); }

// As the till server: "serve" with daphne's port argument.
platform::ProcessOptions listening_child(std::uint16_t port) {
  return test_child({"serve", "daphne", "-p", std::to_string(port)});
}

}  // namespace tavoro::testing
