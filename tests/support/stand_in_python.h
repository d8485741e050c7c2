// Windows only: a stand-in for the till server's python\python.exe in a resource folder, for
// the tests that start the till server's processes. It is stand_in_python (copied beside
// the test program) running the words of app\tavoro-commands.txt, one per line, at every
// start. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "tests/support/temp_folder.h"

namespace tavoro::testing {

inline std::filesystem::path test_child() { return platform::executable_folder().value() / L"stand_in_python.exe"; }

inline void stand_in_python(const std::filesystem::path& resources, const std::vector<std::string>& commands) {
  std::filesystem::create_directories(resources / "python");
  std::filesystem::create_directories(resources / "app");
  std::filesystem::copy_file(test_child(), resources / "python" / "python.exe",
                             std::filesystem::copy_options::overwrite_existing);
  std::string lines;
  for (const auto& command : commands) lines += command + "\n";
  write_file(resources / "app" / "tavoro-commands.txt", lines);
}

}  // namespace tavoro::testing
