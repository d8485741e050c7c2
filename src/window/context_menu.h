// The engine's own context menu, trimmed so that nothing in it leads away from the till: the
// backends tell which of the engine's entries lead away (back, reload, open or save a link...);
// the rule of what then stays is written here once. Pure; any thread.
#pragma once

#include <span>
#include <vector>

namespace tavoro::window {

struct ContextMenuEntry {
  bool separator = false;
  bool leads_away = false;
};

// For each entry, whether it stays: every entry that does not lead away, but no separator at
// either end or right after another. When none stays the page gets no menu at all.
std::vector<bool> context_menu_entries_kept(std::span<const ContextMenuEntry> entries);

}  // namespace tavoro::window
