// shell.log as the end-to-end tests read it from outside the running program: the whole file,
// read afresh at every look, from the data folder a test sets. A base of their fixtures.
// Test threads only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "tests/support/temp_folder.h"

namespace tavoro::testing {

class ShellLogReader {
 protected:
  std::string log() const { return read_file(data / "logs" / "shell.log"); }
  bool log_has(std::string_view text) const { return log().find(text) != std::string::npos; }
  std::size_t log_count(std::string_view text) const {
    std::size_t count = 0;
    const std::string all = log();
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
    return count;
  }

  // The data folder of the program under test.
  std::filesystem::path data;
};

}  // namespace tavoro::testing
