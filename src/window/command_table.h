// The core's page commands by name: registered on whichever window shell the core holds (the
// deferred shell first, see deferred_shell.h) and looked up by the page bridge of the backend that
// serves the page. Any thread may add or look up.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "window/window_shell.h"

namespace tavoro::window {

class CommandTable {
 public:
  // A second handler under the same name replaces the first.
  void add(std::string name, CommandHandler handler);
  // The handler, or an empty one when nothing is registered under the name.
  CommandHandler find(std::string_view name) const;
  // Every name registered, in order.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, CommandHandler, std::less<>> m_handlers;
};

}  // namespace tavoro::window
