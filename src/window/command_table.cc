/*
 * Keeps the name-to-handler map behind a single mutex that add, find and names each hold for their
 * whole body. find returns a copy of the handler, so the caller runs it after the lock is
 * released.
 */
#include "window/command_table.h"

namespace tavoro::window {

void CommandTable::add(std::string name, CommandHandler handler) {
  std::lock_guard lock(m_mutex);
  m_handlers.insert_or_assign(std::move(name), std::move(handler));
}

CommandHandler CommandTable::find(std::string_view name) const {
  std::lock_guard lock(m_mutex);
  auto it = m_handlers.find(name);
  return it != m_handlers.end() ? it->second : CommandHandler();
}

std::vector<std::string> CommandTable::names() const {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> names;
  for (const auto& entry : m_handlers) names.push_back(entry.first);
  return names;
}

}  // namespace tavoro::window
