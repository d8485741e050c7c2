// Fuzz target: a page's call as an engine hands it to the bridge, written as its method, a space,
// its address, a line break and its body (the arguments, a JSON text). Whatever it holds, the
// shell never crashes, and the call is answered exactly once, with JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "tests/support/fake_window_shell.h"
#include "window/bridge.h"
#include "window/bridge_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto line_end = input.find('\n');
  const std::string_view head = input.substr(0, line_end);
  const std::string_view body = line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
  const auto space = head.find(' ');
  tavoro::window::BridgeFuzzHost host;
  int answers = 0;
  host.bridge.dispatch_request({.window = &host.main,
                                .origin = host.context().origin,
                                .method = head.substr(0, space),
                                .address = space == std::string_view::npos ? std::string_view() : head.substr(space + 1),
                                .body = std::string(body)},
                               [&answers](auto result) {
                                 ++answers;
                                 if (!tavoro::json::read_json(tavoro::window::bridge_answer(result))) __builtin_trap();
                               });
  if (answers != 1) __builtin_trap();
  return 0;
}
