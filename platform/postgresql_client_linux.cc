// Finding Debian's PostgreSQL client: one folder per major version under /usr/lib/postgresql.
#include "platform/postgresql_client.h"

#include <unistd.h>

#include <charconv>
#include <string>
#include <system_error>
#include <vector>

namespace tavoro::platform {
namespace {

// "15" or "9.6": the version's numbers in order; nothing for a name that is not a version.
std::optional<std::vector<int>> version_numbers(const std::string& name) {
  std::vector<int> numbers;
  const char* position = name.data();
  const char* const end = name.data() + name.size();
  while (true) {
    int number = 0;
    const auto [after, error] = std::from_chars(position, end, number);
    if (error != std::errc() || after == position) return std::nullopt;
    numbers.push_back(number);
    if (after == end) return numbers;
    if (*after != '.') return std::nullopt;
    position = after + 1;
  }
}

}  // namespace

Result<std::optional<std::filesystem::path>> installed_pg_dump(const std::filesystem::path& versions_folder) {
  const auto unreadable = [&](const std::error_code& error) {
    return fail_code("could not read " + versions_folder.string(), error);
  };
  std::optional<std::filesystem::path> newest;
  std::vector<int> newest_version;
  std::error_code error;
  std::filesystem::directory_iterator entry(versions_folder, error);
  // No version folder at all: no PostgreSQL client is installed.
  if (error == std::errc::no_such_file_or_directory) return std::nullopt;
  if (error) return unreadable(error);
  // Stepped with an error code: the range-for's increment throws when reading the folder fails.
  for (; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const auto version = version_numbers(entry->path().filename().string());
    if (!version || (newest && *version <= newest_version)) continue;
    const auto program = entry->path() / "bin" / "pg_dump";
    if (::access(program.c_str(), X_OK) != 0) continue;
    newest = program;
    newest_version = *version;
  }
  if (error) return unreadable(error);
  return newest;
}

}  // namespace tavoro::platform
