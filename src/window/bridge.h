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

  // One call in its web-message form (BridgeTransport::web_message), as the document at
  // `document_address` in `window` sent it: {"id": n, "document": "<the document's key>",
  // "command": "...", "arguments": "<JSON text>"}. The caller's origin is that address's
  // (url::origin_of), never anything in the message. The answer (bridge_message_answer, with the
  // same id and document key) goes to `send` exactly once, possibly later and on another
  // thread; a message that is not such a call is dropped unanswered.
  void dispatch_message(Window* window, std::string_view document_address, std::string_view message,
                        std::function<void(std::string answer)> send);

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

// How the page script reaches the shell.
enum class BridgeTransport {
  // fetch() POSTs to bridge_scheme://call/<command>, whose answer is {"ok": value} or
  // {"error": text}; the engine stamps each with the calling frame's Origin (WebKitGTK).
  fetch,
  // The web view's message channel (window.chrome.webview): {"id", "command", "arguments"} out,
  // {"id", "ok"} or {"id", "error"} back to the frame that asked (WebView2).
  web_message,
};

// The page script that defines window.tavoroShell over that transport.
std::string bridge_script(BridgeTransport transport);

// The JSON answer a bridge request carries back to the page script.
std::string bridge_answer(const Result<Json>& result);

// The same answer in its web-message form, for the call with this id from the document with this
// key; a document's script ignores answers with another key.
std::string bridge_message_answer(std::uint64_t id, std::string_view document, const Result<Json>& result);

}  // namespace tavoro::window
