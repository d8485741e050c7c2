// Environment: the record built once by start-up and shared by every shell thread (held by
// shared_ptr). All fields are fixed for the run except the database choice, which a
// relaunch replaces under its own lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "data_folder/data_folder.h"
#include "data_folder/database_choice.h"
#include "till_server/till_tools.h"

namespace tavoro::till_server {

class Environment {
 public:
  Environment(std::filesystem::path resource_folder, data_folder::DataFolderLayout layout, std::string secret_key,
              std::string launch_secret, std::string version, data_folder::DatabaseChoice choice,
              std::uint16_t till_port, std::uint16_t control_port, TillTools tools)
      : m_resource_folder(std::move(resource_folder)),
        m_layout(std::move(layout)),
        m_secret_key(std::move(secret_key)),
        m_launch_secret(std::move(launch_secret)),
        m_version(std::move(version)),
        m_choice(std::move(choice)),
        m_till_port(till_port),
        m_control_port(control_port),
        m_tools(std::move(tools)) {}

  const std::filesystem::path& resource_folder() const { return m_resource_folder; }
  const data_folder::DataFolderLayout& layout() const { return m_layout; }
  const std::string& secret_key() const { return m_secret_key; }
  const std::string& launch_secret() const { return m_launch_secret; }
  const std::string& version() const { return m_version; }
  std::uint16_t till_port() const { return m_till_port; }
  std::uint16_t control_port() const { return m_control_port; }
  const TillTools& tools() const { return m_tools; }

  // A copy of the current choice, read under its lock.
  data_folder::DatabaseChoice database_choice() const {
    std::lock_guard lock(m_choice_mutex);
    return m_choice;
  }

  void replace_database_choice(data_folder::DatabaseChoice choice) {
    std::lock_guard lock(m_choice_mutex);
    m_choice = std::move(choice);
  }

  // POS_DATABASE_URL of the current choice, formed under the choice lock.
  std::string database_url() const {
    std::lock_guard lock(m_choice_mutex);
    return data_folder::database_url_for(m_choice, m_layout.database);
  }

 private:
  std::filesystem::path m_resource_folder;
  data_folder::DataFolderLayout m_layout;
  std::string m_secret_key;
  std::string m_launch_secret;
  std::string m_version;
  mutable std::mutex m_choice_mutex;
  data_folder::DatabaseChoice m_choice;
  std::uint16_t m_till_port;
  std::uint16_t m_control_port;
  TillTools m_tools;
};

// Re-reads database.json, logs "database choice is now {choice}" and swaps the choice in.
void reload_database_choice(Environment& environment);

}  // namespace tavoro::till_server
