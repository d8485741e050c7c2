// The page bridge's engine-independent half: permission check, dispatch, built-in commands.
#include "window/bridge.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <iterator>
#include <memory>
#include <utility>

#include "config/app_config.h"
#include "common/json.h"
#include "common/url.h"
#include "config/page_permissions.h"
#include "platform/paths.h"
#include "window/local_pages.h"
#include "window/permissions.h"

namespace tavoro::window {
namespace {

// The page's reply to one call, given once: later answers (a handler's mistake) are dropped, and
// a handler that lets go of its reply unanswered rejects the call, on whichever thread the last
// copy of the reply goes.
class OnceReply {
 public:
  OnceReply(Reply reply, std::string command) : m_reply(std::move(reply)), m_command(std::move(command)) {}
  OnceReply(const OnceReply&) = delete;
  OnceReply& operator=(const OnceReply&) = delete;
  // Runs when the last copy of the Reply made by reply_once is destroyed. If the call was already
  // answered, the exchange in answer() drops this failure, so a handler that did answer sends
  // nothing more.
  ~OnceReply() { answer(fail("command " + m_command + " gave no answer")); }

  void answer(Result<Json> result) {
    // exchange returns the earlier value, so only the first answer reaches m_reply. Because the
    // flag is atomic, this holds even when two threads answer at once.
    if (!m_answered.exchange(true)) m_reply(std::move(result));
  }

 private:
  const Reply m_reply;
  const std::string m_command;
  std::atomic<bool> m_answered{false};
};

// Every copy of the returned Reply shares one OnceReply through the shared_ptr. The answered flag
// is therefore common to all copies, and the "gave no answer" failure fires only when the last
// copy goes.
Reply reply_once(Reply reply, std::string command) {
  auto once = std::make_shared<OnceReply>(std::move(reply), std::move(command));
  return [once](Result<Json> result) { once->answer(std::move(result)); };
}

// Fails when the key is missing or its value is not a JSON string. For example, {"event": 5} in
// event_listen gives "command event_listen: the argument event must be text".
Result<std::string> text_argument(std::string_view command, const Json& arguments, const char* key) {
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) {
    return fail("command " + std::string(command) + ": the argument " + key + " must be text");
  }
  return it->get<std::string>();
}

// A command name as its address spells it: %XX escapes decoded; nullopt for a broken escape.
std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] != '%') {
      decoded += text[at];
      continue;
    }
    // Each % must be followed by exactly two hex digits, upper or lower case. For example,
    // "app%5Fname" decodes to "app_name".
    unsigned value = 0;
    const char* first = text.data() + at + 1;
    // Clamping to the text's end makes a trailing "%4" span one character, so the length check
    // rejects it. In "%4G", from_chars stops at G, so ptr != last and the result is nullopt.
    const char* last = text.data() + std::min(text.size(), at + 3);
    if (last - first != 2 || std::from_chars(first, last, value, 16).ptr != last) return std::nullopt;
    decoded += static_cast<char>(value);
    // Together with the loop's ++at, this skips the % and its two digits.
    at += 2;
  }
  return decoded;
}

// A pattern is a literal prefix followed by "*".
bool opener_allows(std::string_view url) {
  return std::ranges::any_of(config::opener_url_patterns, [url](std::string_view pattern) {
    // Drops each pattern's last character and tests a plain prefix match. For example, the pattern
    // "abc*" allows "abcdef" and "abc", but not "ab".
    return url.starts_with(pattern.substr(0, pattern.size() - 1));
  });
}

Json size_json(WindowSize size) { return Json{{"width", size.width}, {"height", size.height}}; }
Json point_json(WindowPoint point) { return Json{{"x", point.x}, {"y", point.y}}; }

// A command answered on the spot from the calling window.
template <class Query>
CommandHandler window_query(Query query) {
  // Dereferences context.window without a check. dispatch has already refused calls with no window
  // before any handler runs.
  return [query](const CallContext& context, const Json&, Reply reply) { reply(query(*context.window)); };
}

template <class Field>
CommandHandler details_query(Field field) {
  // Reads the details once per call. A failure is forwarded as the reply's error, and field only
  // sees valid details.
  return window_query([field](Window& window) -> Result<Json> {
    auto details = window.details();
    if (!details) return std::unexpected(details.error());
    return field(*details);
  });
}

Result<Json> from_bool(Result<bool> value) {
  if (!value) return std::unexpected(value.error());
  return Json(*value);
}

// A successful Status answers the page with JSON null.
Result<Json> from_status(Status status) {
  if (!status) return std::unexpected(status.error());
  return Json(nullptr);
}

}  // namespace

Bridge::Bridge(std::shared_ptr<const CommandTable> commands, BridgeHost& host)
    : m_commands(std::move(commands)), m_host(host) {
  // The built-in table is filled here, before the bridge can dispatch anything.
  register_builtin_commands();
}

CommandHandler Bridge::find(std::string_view name) const {
  // The core table is consulted first, so a core command shadows a built-in one of the same name.
  if (CommandHandler handler = m_commands->find(name)) return handler;
  return m_builtins.find(name);
}

std::vector<std::string> Bridge::command_names() const {
  std::vector<std::string> names = m_commands->names();
  // The built-in names are appended after the core's without removing duplicates, so a name
  // present in both tables appears twice.
  std::ranges::move(m_builtins.names(), std::back_inserter(names));
  return names;
}

void Bridge::dispatch(const CallContext& context, std::string_view command, std::string_view arguments_json,
                      Reply reply) {
  const std::string name(command);
  // The reply is wrapped before any check, so every early return below and the handler itself
  // answer through the once guard.
  reply = reply_once(std::move(reply), name);
  if (context.window == nullptr) {
    reply(fail("command " + name + " has no calling window"));
    return;
  }
  // The permission check runs before the handler lookup. It uses the calling window's label, the
  // engine-reported origin and the host's granted till port.
  if (auto allowed = check_page_permission(context.window->label(), context.origin, command, m_host.granted_till_port());
      !allowed) {
    reply(std::unexpected(allowed.error()));
    return;
  }
  const CommandHandler handler = find(command);
  if (!handler) {
    reply(fail("command " + name + " is not available"));
    return;
  }
  // Empty argument text is read as an empty object, so commands without arguments may send no
  // body.
  auto read = json::read_json<Json>(arguments_json.empty() ? std::string_view("{}") : arguments_json);
  // An overly deep document gets its own error text. Any other parse failure, or valid JSON that
  // is not an object, gets the generic message below.
  if (!read && read.error().too_deep) {
    reply(fail("command " + name + ": the arguments are " + read.error().text));
    return;
  }
  if (!read || !read->is_object()) {
    reply(fail("command " + name + " needs a JSON object of arguments"));
    return;
  }
  const Json arguments = std::move(*read);
  try {
    // The handler may answer now, later, or from another thread; the wrapped reply keeps it to one
    // answer.
    handler(context, arguments, reply);
  } catch (const std::exception& error) {
    // Only exceptions derived from std::exception are turned into a failure reply. If the handler
    // had already answered before throwing, the once guard drops this reply.
    reply(fail("command " + name + " failed: " + error.what()));
  }
}

void Bridge::emit(Window& window, std::string_view event, const Json& payload) {
  bool listened = false;
  {
    // The mutex guards m_listeners only for this scan. It is released before the script is
    // evaluated.
    std::lock_guard lock(m_mutex);
    const std::string label = window.label();
    listened = std::ranges::any_of(m_listeners, [&](const auto& entry) {
      return entry.second.window_label == label && entry.second.event == event;
    });
  }
  // With no matching listener, no script runs in the window at all.
  if (!listened) return;
  // ASCII-only JSON is also valid script source, whatever the texts hold.
  auto as_script = [](const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); };
  (void)window.evaluate_script("window.tavoroShell && window.tavoroShell.__deliver(" + as_script(Json(event)) + ", " +
                               as_script(payload) + ");");
}

void Bridge::forget_listeners(std::string_view window_label) {
  std::lock_guard lock(m_mutex);
  // Drops every listener registered from that window label, whatever the event.
  std::erase_if(m_listeners, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

void Bridge::register_builtin_commands() {
  auto register_command = [this](std::string name, CommandHandler handler) {
    m_builtins.add(std::move(name), std::move(handler));
  };
  // Each handler holds its own copy of value and answers with it on every call.
  auto constant = [](Json value) { return [value](const CallContext&, const Json&, Reply reply) { reply(value); }; };
  register_command("app_name", constant(std::string(config::product_name)));
  register_command("app_version", constant(std::string(config::version)));
  register_command("app_identifier", constant(std::string(config::identifier)));

  register_command("window_list_all", [this](const CallContext&, const Json&, Reply reply) {
    Json labels = Json::array();
    // Only the main window is ever listed. When the host cannot find it, the answer is an empty
    // array.
    if (Window* main = m_host.find_window(config::main_window.label)) labels.push_back(main->label());
    reply(labels);
  });
  register_command("window_title", details_query([](const WindowDetails& d) { return Json(d.title); }));
  register_command("window_is_fullscreen", window_query([](Window& w) { return from_bool(w.is_fullscreen()); }));
  register_command("window_is_minimized", window_query([](Window& w) { return from_bool(w.is_minimized()); }));
  register_command("window_is_visible", window_query([](Window& w) { return from_bool(w.is_visible()); }));
  register_command("window_is_maximized", details_query([](const WindowDetails& d) { return Json(d.maximized); }));
  register_command("window_is_focused", details_query([](const WindowDetails& d) { return Json(d.focused); }));
  register_command("window_is_decorated", details_query([](const WindowDetails& d) { return Json(d.decorated); }));
  // Settings the window is built with; no built-in command changes them and the shell never
  // disables its window.
  const auto& settings = config::main_window;
  register_command("window_is_always_on_top", constant(settings.always_on_top));
  register_command("window_is_closable", constant(settings.closable));
  register_command("window_is_enabled", constant(true));
  register_command("window_is_maximizable", constant(settings.maximizable));
  register_command("window_is_minimizable", constant(settings.minimizable));
  register_command("window_is_resizable", constant(settings.resizable));
  register_command("window_inner_size", details_query([](const WindowDetails& d) { return size_json(d.inner_size); }));
  register_command("window_outer_size", details_query([](const WindowDetails& d) { return size_json(d.outer_size); }));
  register_command("window_inner_position",
                   details_query([](const WindowDetails& d) { return point_json(d.inner_position); }));
  register_command("window_outer_position",
                   details_query([](const WindowDetails& d) { return point_json(d.outer_position); }));
  register_command("window_scale_factor", details_query([](const WindowDetails& d) { return Json(d.scale_factor); }));

  register_command("event_listen", [this](const CallContext& context, const Json& arguments, Reply reply) {
    auto event = text_argument("event_listen", arguments, "event");
    if (!event) return reply(std::unexpected(event.error()));
    std::uint64_t id = 0;
    {
      std::lock_guard lock(m_mutex);
      // Ids start at 1 and increase, so an id is never handed out twice by the same bridge.
      id = m_next_listener++;
      // The listener is tied to the calling window's label, so emit only delivers to that window.
      m_listeners.emplace(id, Listener{context.window->label(), *event});
    }
    reply(Json(id));
  });
  register_command("event_unlisten", [this](const CallContext& context, const Json& arguments, Reply reply) {
    auto id = arguments.find("id");
    // The id must be a non-negative JSON integer; text or a float is refused.
    if (id == arguments.end() || !id->is_number_unsigned()) {
      return reply(fail("command event_unlisten: the argument id must be a listener id"));
    }
    {
      std::lock_guard lock(m_mutex);
      auto it = m_listeners.find(id->get<std::uint64_t>());
      // A page removes only its own window's listeners.
      if (it != m_listeners.end() && it->second.window_label == context.window->label()) m_listeners.erase(it);
    }
    reply(Json(nullptr));
  });
  register_command("event_emit", [this](const CallContext& context, const Json& arguments, Reply reply) {
    auto event = text_argument("event_emit", arguments, "event");
    if (!event) return reply(std::unexpected(event.error()));
    auto payload = arguments.find("payload");
    // A missing payload is delivered as null. The event goes only to the caller's own window.
    emit(*context.window, *event, payload == arguments.end() ? Json(nullptr) : *payload);
    reply(Json(nullptr));
  });

  register_command("event_emit_to", [this](const CallContext&, const Json& arguments, Reply reply) {
    auto target = text_argument("event_emit_to", arguments, "target");
    if (!target) return reply(std::unexpected(target.error()));
    auto event = text_argument("event_emit_to", arguments, "event");
    if (!event) return reply(std::unexpected(event.error()));
    auto payload = arguments.find("payload");
    // A target without a window has no listeners.
    if (Window* window = m_host.find_window(*target)) {
      emit(*window, *event, payload == arguments.end() ? Json(nullptr) : *payload);
    }
    reply(Json(nullptr));
  });

  register_command("opener_open_url", [this](const CallContext&, const Json& arguments, Reply reply) {
    auto url = text_argument("opener_open_url", arguments, "url");
    if (!url) return reply(std::unexpected(url.error()));
    // The URL must match one of the configured opener patterns before the host is asked to open
    // it.
    if (!opener_allows(*url)) return reply(fail("command opener_open_url: this URL may not be opened"));
    reply(from_status(m_host.open_url(*url)));
  });
  register_command("opener_reveal_item", [this](const CallContext&, const Json& arguments, Reply reply) {
    auto path = text_argument("opener_reveal_item", arguments, "path");
    if (!path) return reply(std::unexpected(path.error()));
    // Relative paths are refused before the host is asked, using the platform's rule for absolute
    // paths.
    if (!platform::is_absolute_path(*path)) return reply(fail("command opener_reveal_item: the path must be absolute"));
    reply(from_status(m_host.reveal_item(*path)));
  });
}

void Bridge::dispatch_request(const BridgeRequest& request, Reply reply) {
  const std::string prefix = std::string(bridge_scheme) + "://call/";
  std::optional<std::string> command;
  // An address without the prefix leaves command empty, and so does a broken escape.
  if (request.address.starts_with(prefix)) command = percent_decoded(request.address.substr(prefix.size()));
  // The '/' test runs on the decoded name, so an encoded %2F is refused as well.
  if (!command || command->empty() || command->find('/') != std::string::npos) {
    reply(fail("the shell has no command at this address"));
    return;
  }
  // The checks run in order: address, then method, then body. A non-POST therefore names the
  // decoded command in its error.
  if (request.method != "POST") {
    reply(fail("command " + *command + " must be called through tavoroShell.invoke"));
    return;
  }
  if (!request.body) {
    reply(fail("command " + *command + ": the arguments could not be read"));
    return;
  }
  // request.window may be null for other web views; dispatch refuses those calls.
  dispatch(CallContext{request.window, request.origin}, *command, *request.body, std::move(reply));
}

namespace {

Json answer_object(const Result<Json>& result) {
  // A success yields {"ok": value}; a failure yields {"error": text}, carrying only the error's
  // text.
  return result ? Json{{"ok", *result}} : Json{{"error", result.error().text}};
}

// Unlike emit's script text, this answer keeps non-ASCII characters unescaped. Invalid UTF-8 is
// still replaced rather than thrown on.
std::string as_text(const Json& answer) { return answer.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

std::string bridge_answer(const Result<Json>& result) { return as_text(answer_object(result)); }

}  // namespace tavoro::window
