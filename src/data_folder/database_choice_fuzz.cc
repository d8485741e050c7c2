// Fuzz target: database.json as anything on the computer may have left it. Reading it never
// crashes, and a server choice it gives names a host and a usable port.
#include <cstdint>
#include <string_view>
#include <variant>

#include "data_folder/database_choice.h"
#include "platform/file.h"
#include "tests/support/temp_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const tavoro::testing::TempFolder folder;
  static const auto file = folder.path() / "database.json";
  if (!tavoro::platform::write_file_in_place(file, std::string_view(reinterpret_cast<const char*>(data), size),
                                             tavoro::platform::FileAccess::owner_only)) {
    return 0;
  }
  const auto choice = tavoro::data_folder::read_database_choice(file);
  if (const auto* network = std::get_if<tavoro::data_folder::NetworkDatabase>(&choice)) {
    if (network->host.empty() || network->port == 0) __builtin_trap();
  }
  (void)tavoro::data_folder::display_text(choice);
  return 0;
}
