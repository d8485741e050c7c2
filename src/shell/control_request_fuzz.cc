// Fuzz target: the control listener's judgement of a request must never crash, must never
// accept a request that lacks the exact secret, and must refuse any request once a browser's
// Origin header is among its headers.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "shell/control_listener.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view secret = "5f2b9c0d7e1a4b3c8d6e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e";
  const std::string request = tavoro::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (tavoro::shell::is_authorised_restart(request, secret) && request.find(secret) == std::string::npos) {
    __builtin_trap();
  }
  if (const auto first_line_end = request.find('\n'); first_line_end != std::string::npos) {
    std::string from_a_page = request;
    from_a_page.insert(first_line_end + 1, "Origin: null\r\n");
    if (tavoro::shell::is_authorised_restart(from_a_page, secret)) __builtin_trap();
  }
  return 0;
}
