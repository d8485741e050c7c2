// Fuzzes the mark file reader: any file content reads as a mark or as none, never a crash,
// and a mark that reads is written back in a form that reads to the same mark.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("tavoro-mark-fuzz-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto mark = tavoro::manifest::load_mark(file);
  if (mark) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << tavoro::manifest::mark_text(*mark);
    }
    const auto again = tavoro::manifest::load_mark(file);
    if (!again || !(again->published_at == mark->published_at) || !(again->version == mark->version)) {
      __builtin_trap();
    }
  }
  std::filesystem::remove(file);
  return 0;
}
