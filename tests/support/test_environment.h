// The till server's Environment as the tests make it: the tests' own secret key, launch secret
// and version, this machine's own database and the tools a release ships, unless a test names
// other values. Header-only, on both systems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "data_folder/data_folder.h"
#include "data_folder/database_choice.h"
#include "till_server/environment.h"
#include "till_server/till_tools.h"

namespace tavoro::testing {

struct EnvironmentFields {
  std::filesystem::path resources;
  data_folder::DataFolderLayout layout;
  std::uint16_t till_port = 8000;
  std::uint16_t control_port = 0;
  std::string launch_secret = std::string(64, 'a');
  std::string version = "1.4.2";
  data_folder::DatabaseChoice choice = data_folder::LocalDatabase{};
  // By default the programs the resource folder ships, with the tokens in a file.
  std::optional<till_server::TillTools> tools = std::nullopt;
};

inline std::shared_ptr<till_server::Environment> test_environment(EnvironmentFields fields) {
  auto tools = fields.tools ? std::move(*fields.tools)
                            : till_server::shipped_tools(fields.resources, platform::SecretStore::file);
  return std::make_shared<till_server::Environment>(
      std::move(fields.resources), std::move(fields.layout), "secret-key-for-tests", std::move(fields.launch_secret),
      std::move(fields.version), std::move(fields.choice), fields.till_port, fields.control_port, std::move(tools));
}

}  // namespace tavoro::testing
