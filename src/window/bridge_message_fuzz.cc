// Fuzz target: a page's web message to the bridge, as the WebView2 backend hands it over.
// Whatever it holds (its arguments are a JSON text of their own), the shell never crashes,
// and the message is answered at most once, with JSON, or dropped.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "tests/support/fake_window_shell.h"
#include "window/bridge.h"
#include "window/bridge_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tavoro::window::BridgeFuzzHost host;
  int answers = 0;
  host.bridge.dispatch_message(&host.main, host.document, std::string_view(reinterpret_cast<const char*>(data), size),
                               [&answers](std::string answer) {
                                 ++answers;
                                 if (!tavoro::json::read_json(answer)) __builtin_trap();
                               });
  if (answers > 1) __builtin_trap();
  return 0;
}
