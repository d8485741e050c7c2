// database.json: reading the choice, writing the local choice, the till server's URL.
#include "data_folder/database_choice.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log.h"
#include "common/text.h"
#include "config/database_password.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace tavoro::data_folder {
namespace {

constexpr std::string_view local_choice_bytes = R"({"mode": "local"})";
constexpr std::size_t largest_database_json = 1024 * 1024;  // a larger file is not one
constexpr std::string_view till_account = "tavoro_pos";
constexpr std::string_view till_database = "pos";

// The password goes into the user-information part of the URL, where reserved characters
// must be percent-encoded to stay part of the password.
std::string encode_userinfo(std::string_view value) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved)
      out.push_back(c);
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

// The system's own words, as the offline page shows them: the platform's text names the file
// it failed on first.
std::string system_text(const std::string& text, const std::filesystem::path& target,
                        const std::filesystem::path& temporary) {
  for (const auto& file : {temporary, target}) {
    const std::string named = file.filename().string() + ": ";
    if (const auto at = text.find(named); at != std::string::npos) return text.substr(at + named.size());
  }
  return text;
}

}  // namespace

std::string display_text(const DatabaseChoice& choice) {
  if (const auto* network = std::get_if<NetworkDatabase>(&choice)) {
    return fmt::format("Network {{ host: {}, port: {} }}", text::quote_for_log(network->host), network->port);
  }
  return "Local";
}

DatabaseChoice read_database_choice(const std::filesystem::path& database_json) {
  // Read on threads that must not stall: bounded, and never a FIFO or a device in its place.
  const auto content = platform::read_file(database_json, largest_database_json + 1);
  if (!content || content->size() > largest_database_json || !text::is_valid_utf8(*content)) return LocalDatabase{};

  const auto read = json::read_json(*content);
  if (!read) {
    if (read.error().too_deep) {
      log::warn(log::target::backend, "database.json is {}; using this machine's own database", read.error().text);
    } else {
      log::warn(log::target::backend, "database.json is not readable JSON; using this machine's own database");
    }
    return LocalDatabase{};
  }
  const nlohmann::json& document = *read;
  if (!document.is_object()) return LocalDatabase{};
  const auto mode = document.find("mode");
  if (mode == document.end() || !mode->is_string() || mode->get_ref<const std::string&>() != "network") {
    return LocalDatabase{};
  }

  std::string host;
  if (const auto member = document.find("host"); member != document.end() && member->is_string()) {
    host = std::string(text::trim_unicode_whitespace(member->get_ref<const std::string&>()));
  }
  std::optional<std::uint64_t> port;
  // Only a literal non-negative integer: 5432.0, -1, 1e3 and "5432" are not ports.
  if (const auto member = document.find("port"); member != document.end() && member->is_number_unsigned()) {
    port = member->get<std::uint64_t>();
  }
  if (host.empty() || !port || *port < 1 || *port > 65535) {
    log::warn(log::target::backend, "database.json names no usable server; using this machine's own database");
    return LocalDatabase{};
  }

  NetworkDatabase network{.host = std::move(host), .port = static_cast<std::uint16_t>(*port), .password = {}};
  if (const auto member = document.find("password"); member != document.end() && member->is_string()) {
    network.password = member->get<std::string>();
  }
  return network;
}

Status write_local_choice(const std::filesystem::path& database_json) {
  // Written whole beside it and renamed over it, so a crash or a power cut leaves the old choice
  // or the new one, never an empty or half-written file. The till server reads it by name.
  auto temporary = database_json;
  temporary += ".tmp";
  if (auto written = platform::write_file_replacing(database_json, temporary, local_choice_bytes,
                                                    platform::FileAccess::owner_only);
      !written) {
    return fail("could not write database.json: " + system_text(written.error().text, database_json, temporary));
  }
  return {};
}

std::string database_url_for(const DatabaseChoice& choice, const std::filesystem::path& database_file) {
  if (const auto* network = std::get_if<NetworkDatabase>(&choice)) {
    // The build's password is encoded like one from database.json: both may hold @ : / and %.
    const std::string password =
        encode_userinfo(network->password ? std::string_view(*network->password) : config::default_database_password);
    return fmt::format("postgres://{}:{}@{}:{}/{}", till_account, password, network->host, network->port,
                       till_database);
  }
  // Forward slashes for the till server: only the system's own separators are converted, so on
  // Linux a backslash stays the ordinary character it is there.
  return "sqlite:///" + platform::forward_slash_text(database_file);
}

}  // namespace tavoro::data_folder
