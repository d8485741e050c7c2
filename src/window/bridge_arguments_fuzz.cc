// Fuzz target: a page's call through the fetch transport (WebKitGTK): the first line is the
// command, the rest its arguments as the page sent them. Whatever they hold, the shell never
// crashes and the call is answered exactly once.
#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/fake_window_shell.h"
#include "window/bridge.h"
#include "window/bridge_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view command = input.substr(0, line_end);
  const std::string_view arguments = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  tavoro::window::BridgeFuzzHost host;
  int answers = 0;
  host.bridge.dispatch(host.context(), command, arguments, [&answers](tavoro::Result<tavoro::window::Json> result) {
    ++answers;
    (void)tavoro::window::bridge_answer(result);
  });
  if (answers != 1) __builtin_trap();
  return 0;
}
