// Test support for the till server supervision: a data folder and a resource folder in a
// fresh temporary folder, with a stand-in python3 (a shell script) or the real one.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "backend/data_folder.h"
#include "backend/environment.h"
#include "tests/temp_folder.h"

namespace tavoro::backend::testing {

using tavoro::testing::read_file;
using tavoro::testing::TempFolder;
using tavoro::testing::write_file;

class TillFolders {
 public:
  TillFolders() : m_layout(data_folder_layout(m_temp / "data")) {
    for (const auto& folder : {m_layout.root, m_layout.backups, m_layout.logs, m_layout.media}) {
      std::filesystem::create_directories(folder);
    }
    std::filesystem::create_directories(resources() / "app");
  }

  std::filesystem::path resources() const { return m_temp / "resources"; }
  const DataFolderLayout& layout() const { return m_layout; }
  std::filesystem::path temp(std::string_view name) const { return m_temp / name; }

  // python/bin/python3 as a shell script; it runs in app with the child's environment.
  void fake_python(std::string_view script_body) const {
    const auto program = resources() / "python" / "bin" / "python3";
    std::filesystem::create_directories(program.parent_path());
    write_file(program, "#!/bin/sh\n" + std::string(script_body));
    ::chmod(program.c_str(), 0755);
  }

  std::shared_ptr<Environment> environment(std::uint16_t till_port = 8000, std::uint16_t control_port = 0,
                                           std::filesystem::path resource_folder = {}) const {
    return std::make_shared<Environment>(resource_folder.empty() ? resources() : resource_folder, m_layout,
                                         "secret-key-for-tests", std::string(64, 'a'), "1.4.2", LocalDatabase{},
                                         till_port, control_port);
  }

 private:
  TempFolder m_temp;
  DataFolderLayout m_layout;
};

}  // namespace tavoro::backend::testing
