// What stays of the engine's context menu.
#include "window/context_menu.h"

namespace tavoro::window {

std::vector<bool> context_menu_entries_kept(std::span<const ContextMenuEntry> entries) {
  std::vector<bool> kept(entries.size(), false);
  // Separators are kept only between two kept entries: a separator seen since the last kept
  // entry is kept once another entry follows it.
  bool any_kept = false;
  std::size_t pending_separator = entries.size();
  for (std::size_t index = 0; index < entries.size(); ++index) {
    const ContextMenuEntry& entry = entries[index];
    if (entry.leads_away) continue;
    if (entry.separator) {
      if (any_kept && pending_separator == entries.size()) pending_separator = index;
      continue;
    }
    if (pending_separator != entries.size()) kept[pending_separator] = true;
    pending_separator = entries.size();
    kept[index] = true;
    any_kept = true;
  }
  return kept;
}

}  // namespace tavoro::window
