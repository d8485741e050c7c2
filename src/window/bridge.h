// The page bridge without its engine: the command table, the permission check, argument
// parsing, the built-in commands (application metadata, window queries, events, opener)
// and the script that page bridges inject as window.tavoroShell.
// Any thread may register commands; dispatch runs on the main thread, like the handlers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "window/window_shell.h"

namespace tavoro::window {

class Bridge {
 public:
  // Registers the built-in commands; they reach the opener through the shell.
  explicit Bridge(WindowShell& shell);

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void register_command(std::string name, CommandHandler handler);
  bool has_command(std::string_view name) const;

  // One call made by page script. Before any handler runs the call is checked against the
  // permission table with the calling window and the engine-reported origin; arguments must
  // be a JSON object. reply is called exactly once, possibly later and on another thread.
  void dispatch(const CallContext& context, std::string_view command, std::string_view arguments_json, Reply reply);

  // Delivers an event to the listeners the window's page registered for it.
  void emit(Window& window, std::string_view event, const Json& payload);

  // The window's page was replaced: its listeners are gone.
  void forget_listeners(std::string_view window_label);

 private:
  struct Listener {
    std::string window_label;
    std::string event;
  };

  void register_builtin_commands();

  WindowShell& m_shell;
  mutable std::mutex m_mutex;
  std::map<std::string, CommandHandler, std::less<>> m_commands;
  std::map<std::uint64_t, Listener> m_listeners;
  std::uint64_t m_next_listener = 1;
};

// The page script that defines window.tavoroShell. It calls the shell with fetch() POSTs to
// bridge_scheme://call/<command>, whose answer is {"ok": value} or {"error": text}.
std::string_view bridge_script();

// The JSON answer a bridge request carries back to the page script.
std::string bridge_answer(const Result<Json>& result);

}  // namespace tavoro::window
