// What stays of the engine's context menu once the entries that lead away are gone.
#include "window/context_menu.h"

#include <gtest/gtest.h>

#include <string>

namespace tavoro::window {
namespace {

// One letter an entry: "e" an entry that stays, "a" one that leads away, "-" a separator.
std::vector<ContextMenuEntry> menu(std::string_view letters) {
  std::vector<ContextMenuEntry> entries;
  for (char letter : letters) entries.push_back({.separator = letter == '-', .leads_away = letter == 'a'});
  return entries;
}

std::string kept_letters(std::string_view letters) {
  const auto entries = menu(letters);
  const std::vector<bool> kept = context_menu_entries_kept(entries);
  std::string out;
  for (std::size_t i = 0; i < letters.size(); ++i) {
    if (kept[i]) out += letters[i];
  }
  return out;
}

TEST(ContextMenu, entries_that_lead_away_go_and_separators_stay_only_between_kept_entries) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"e", "e"},
      {"aaa", ""},          // nothing left: no menu
      {"a-a", ""},          // only separators left: no menu
      {"e-e", "e-e"},
      {"-e-", "e"},         // separators at the ends
      {"e--e", "e-e"},      // doubled
      {"e-a-e", "e-e"},     // doubled once the entry between them is gone
      {"a-e-a", "e"},       // at the ends once the entries around them are gone
      {"ea-ae-a", "e-e"},
      {"e-aa--e-", "e-e"},
  };
  for (const auto& [letters, expected] : cases) EXPECT_EQ(kept_letters(letters), expected) << letters;
}

}  // namespace
}  // namespace tavoro::window
