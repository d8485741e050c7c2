// The page bridge without its engine: the permission check, argument parsing, the built-in
// commands (application metadata, window queries, events, opener) beside the core's command
// table, and the script that page bridges inject as window.tavoroShell. A backend owns one and
// hands it the page's calls; the built-in commands act on the backend through a BridgeHost.
// Dispatch runs on the main thread, like the handlers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "window/command_table.h"
#include "window/window_shell.h"

namespace tavoro::window {

// What the built-in commands act on: the windows and the opener of the backend that serves
// the page. Called on the main thread.
class BridgeHost {
 public:
  virtual Window* find_window(std::string_view label) = 0;
  virtual Status open_url(std::string_view url) = 0;
  virtual Status reveal_item(std::string_view path) = 0;
  // The run's till port, whose pages the grant names (WindowShell::grant_till_port).
  virtual std::optional<std::uint16_t> granted_till_port() = 0;

 protected:
  ~BridgeHost() = default;
};

// A backend's own shell as the host of its bridge.
class ShellBridgeHost final : public BridgeHost {
 public:
  explicit ShellBridgeHost(WindowShell& shell) : m_shell(shell) {}
  Window* find_window(std::string_view label) override { return m_shell.window(label); }
  Status open_url(std::string_view url) override { return m_shell.open_url(url); }
  Status reveal_item(std::string_view path) override { return m_shell.reveal_item(path); }
  std::optional<std::uint16_t> granted_till_port() override { return m_shell.granted_till_port(); }

 private:
  WindowShell& m_shell;
};

// A bridge call as an engine hands it over.
struct BridgeRequest {
  Window* window = nullptr;  // the window whose page asked; nullptr for any other web view
  std::string origin;        // the request's Origin header; empty when it had none
  std::string_view method;
  std::string_view address;  // bridge_scheme://call/<the command, percent-encoded>
  // The body, the call's arguments as JSON text; nullopt when the engine could not hand it over
  // whole or it is longer than bridge_body_limit.
  std::optional<std::string> body;
};

// The longest body a backend reads for a call.
inline constexpr std::size_t bridge_body_limit = 16 * 1024 * 1024;

class Bridge {
 public:
  // `commands` are the core's; the built-in commands act on `host`, which outlives the bridge.
  Bridge(std::shared_ptr<const CommandTable> commands, BridgeHost& host);

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Every command with a handler: the core's and the built-in ones.
  std::vector<std::string> command_names() const;

  // One call made by page script. Before any handler runs the call is checked against the
  // permission table with the calling window and the engine-reported origin; arguments must
  // be a JSON object. reply is called exactly once, possibly later and on another thread: a
  // handler that lets go of its reply unanswered rejects the call with "command X gave no answer".
  void dispatch(const CallContext& context, std::string_view command, std::string_view arguments_json, Reply reply);

  // One call as the engine hands over the page script's fetch() (bridge_script): a request to
  // bridge_scheme://call/<command> with the Origin header the engine stamped on it, which page
  // script can neither set nor change. Anything but a POST to that address is refused; otherwise
  // as dispatch().
  void dispatch_request(const BridgeRequest& request, Reply reply);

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
  // The core's handler, else the built-in one, else an empty one.
  CommandHandler find(std::string_view name) const;

  const std::shared_ptr<const CommandTable> m_commands;
  BridgeHost& m_host;
  CommandTable m_builtins;
  mutable std::mutex m_mutex;
  std::map<std::uint64_t, Listener> m_listeners;
  std::uint64_t m_next_listener = 1;
};

// The page script that defines window.tavoroShell: each call a fetch() POST to
// bridge_scheme://call/<command> whose answer (bridge_answer) is {"ok": value} or
// {"error": text}. In every frame it also cancels the mouse's side buttons' default step
// through the history, which the page's own history.back() still takes.
std::string bridge_script();

// The JSON answer a bridge request carries back to the page script.
std::string bridge_answer(const Result<Json>& result);

}  // namespace tavoro::window
