// Fuzzes the mark file reader: any file content reads as a mark or as none, never a crash,
// and a mark that reads is written back in a form that reads to the same mark.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/file.h"
#include "tests/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tavoro::platform::FileAccess;
  static const tavoro::testing::TempFolder folder;
  static const auto file = folder.path() / "manifest-seen.json";
  if (!tavoro::platform::write_file_in_place(file, std::string_view(reinterpret_cast<const char*>(data), size),
                                             FileAccess::owner_only)) {
    return 0;
  }
  const auto mark = tavoro::manifest::load_mark(file);
  if (mark) {
    if (!tavoro::platform::write_file_in_place(file, tavoro::manifest::mark_text(*mark), FileAccess::owner_only))
      return 0;
    const auto again = tavoro::manifest::load_mark(file);
    if (!again || !(again->published_at == mark->published_at) || !(again->version == mark->version)) {
      __builtin_trap();
    }
  }
  return 0;
}
