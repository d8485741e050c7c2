// Fuzz target: the reader of outside JSON never crashes, whatever the text; a value it accepts
// is within the depth limit, and writes back to a text that reads to the same value.
#include <cstdint>
#include <string_view>

#include "common/json.h"

namespace {

std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = tavoro::json::read_json(text);
  if (!read) return 0;
  if (depth_of(*read) > tavoro::json::max_depth) __builtin_trap();
  const auto again = tavoro::json::read_json(read->dump());
  if (!again || *again != *read) __builtin_trap();
  return 0;
}
