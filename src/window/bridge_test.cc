/*
 * Checks the page bridge from the page's side, mostly through FakeWindowShell, whose
 * register_command installs handlers and whose call runs a command from a given origin and returns
 * its Result. Several cases also build a Bridge directly over a fresh CommandTable and a host, to
 * reach dispatch, with raw argument text, and dispatch_request, with a method, address, origin
 * header and body. Together they pin down who may call, the exact rejection texts, that every call
 * ends with one answer even when a handler replies twice, late, never or by throwing, how events
 * become scripts in the window, and the depth limit on arguments.
 */
#include "window/bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/app_config.h"
#include "tests/support/fake_window_shell.h"

namespace tavoro::window {
namespace {

// The till of the run listens on this port.
constexpr std::uint16_t till_port = 49731;
// Must name the same port as till_port, written exactly as an origin; the refused cases below
// differ from it in one part each.
constexpr std::string_view till_origin = "http://127.0.0.1:49731";

TEST(Bridge, a_granted_call_reaches_its_handler_with_the_arguments_and_the_calling_window) {
  // grant_till_port makes the fake shell report till_port as the till's, so calls from till_origin
  // are judged as the till's.
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  CallContext seen;
  Json seen_arguments;
  // The handler keeps the context and arguments it was given, so the checks below can compare them
  // with what the page sent.
  shell.register_command("computer_font_files", [&](const CallContext& context, const Json& arguments, Reply reply) {
    seen = context;
    seen_arguments = arguments;
    reply(Json{{"files", Json::array()}});
  });
  auto result = shell.call("computer_font_files", Json{{"family", "Noto Sans"}}, till_origin);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(*result, (Json{{"files", Json::array()}}));
  // The window comes from the call's context, the shell's main window here, never from the
  // arguments.
  EXPECT_EQ(seen.window, &shell.main_window());
  EXPECT_EQ(seen.origin, till_origin);
  EXPECT_EQ(seen_arguments, (Json{{"family", "Noto Sans"}}));
}

TEST(Bridge, a_refused_call_never_runs_the_handler) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  int runs = 0;
  shell.register_command("app_quit", [&](const CallContext&, const Json&, Reply reply) {
    ++runs;
    reply(Json(nullptr));
  });
  for (const char* origin : {"http://localhost:49731", "https://127.0.0.1:49731", "https://example.com", "null",
                             "http://127.0.0.1:49732"}) {
    auto result = shell.call("app_quit", Json::object(), origin);
    ASSERT_FALSE(result) << origin;
    EXPECT_EQ(result.error().text, "command app_quit is not allowed from this page");
  }
  // None of the five refused calls reached the handler; the call made without an origin argument
  // is granted and runs it exactly once.
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(shell.call("app_quit"));
  EXPECT_EQ(runs, 1);
}

TEST(Bridge, unknown_unregistered_and_malformed_calls_are_rejected_with_texts) {
  FakeWindowShell shell;
  shell.register_command("window_minimize", [](const CallContext&, const Json&, Reply reply) { reply(Json(nullptr)); });
  // window_close is unknown to the bridge, while computer_fonts, which other cases register, is
  // only unavailable because nothing is registered for it on this shell; the two get different
  // texts.
  EXPECT_EQ(shell.call("window_close").error().text, "command window_close does not exist");
  EXPECT_EQ(shell.call("computer_fonts").error().text, "command computer_fonts is not available");
  CallContext context{&shell.main_window(), std::string(local_page_origin)};
  auto commands = std::make_shared<CommandTable>();
  commands->add("window_minimize", [](const CallContext&, const Json&, Reply reply) { reply(Json(1)); });
  // A bridge over its own table, so the handler answering 1 is this one and not the shell's
  // window_minimize, which answers null.
  ShellBridgeHost host(shell);
  Bridge bridge(commands, host);
  // Each text is either valid JSON that is not an object, or, as with an unclosed brace, not JSON
  // at all; both kinds get the same rejection.
  for (const char* arguments : {"[]", "\"x\"", "{", "null"}) {
    // Starting from a success means the failed ASSERT can only pass if dispatch replaced the value
    // before it returned.
    Result<Json> answer = Json(nullptr);
    bridge.dispatch(context, "window_minimize", arguments, [&](Result<Json> result) { answer = std::move(result); });
    ASSERT_FALSE(answer) << arguments;
    EXPECT_EQ(answer.error().text, "command window_minimize needs a JSON object of arguments");
  }
  // Starting from a failure here proves the reverse: empty argument text counts as no arguments
  // and reaches the handler.
  Result<Json> answer = fail("none");
  bridge.dispatch(context, "window_minimize", "", [&](Result<Json> result) { answer = std::move(result); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Json(1));
  // A null window is refused even from the shell's own origin, before the handler runs.
  bridge.dispatch(CallContext{nullptr, std::string(local_page_origin)}, "window_minimize", "{}",
                  [&](Result<Json> result) { answer = std::move(result); });
  EXPECT_EQ(answer.error().text, "command window_minimize has no calling window");
}

TEST(Bridge, a_handler_may_reply_later_from_another_thread_and_only_its_first_reply_counts) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  std::thread worker;
  shell.register_command("computer_fonts", [&](const CallContext&, const Json&, Reply reply) {
    // The handler returns before either reply is made; the copy of reply on the worker answers
    // first with a value, then with a failure that must be ignored.
    worker = std::thread([reply] {
      reply(Json::array({"DejaVu Sans"}));
      reply(fail("second answer"));
    });
  });
  auto result = shell.call("computer_fonts", Json::object(), till_origin);
  // Joined before the thread object is destroyed, since destroying a joinable std::thread
  // terminates the program.
  worker.join();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, Json::array({"DejaVu Sans"}));
}

// A handler that lets its reply go unanswered, at once or later on a worker, still ends the
// page's call, in both forms of the call.
TEST(Bridge, a_handler_that_drops_its_reply_rejects_the_call_with_no_answer) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  // This handler never calls its Reply and simply lets it be destroyed.
  shell.register_command("update_status", [](const CallContext&, const Json&, Reply) {});
  std::thread worker;
  shell.register_command("computer_fonts", [&](const CallContext&, const Json&, Reply reply) {
    // The reply is moved into the worker's lambda and destroyed with it, uncalled, on the worker's
    // thread.
    worker = std::thread([dropped = std::move(reply)] {});
  });
  auto result = shell.call("update_status");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "command update_status gave no answer");
  result = shell.call("computer_fonts", Json::object(), till_origin);
  worker.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "command computer_fonts gave no answer");

  auto commands = std::make_shared<CommandTable>();
  commands->add("update_status", [](const CallContext&, const Json&, Reply) {});
  ShellBridgeHost host(shell);
  Bridge bridge(commands, host);
  std::vector<std::string> answers;
  // The same dropped reply through the request form still yields exactly one answer, written as an
  // error object.
  bridge.dispatch_request({.window = &shell.main_window(),
                           .origin = "http://127.0.0.1:49731",
                           .method = "POST",
                           .address = "tavoro-bridge://call/update_status",
                           .body = "{}"},
                          [&](Result<Json> answer) { answers.push_back(bridge_answer(answer)); });
  EXPECT_EQ(answers, std::vector<std::string>{R"({"error":"command update_status gave no answer"})"});
}

TEST(Bridge, a_throwing_handler_becomes_a_rejection) {
  FakeWindowShell shell;
  shell.register_command(
      "update_status", [](const CallContext&, const Json& arguments, Reply reply) { reply(arguments.at("missing")); });
  auto result = shell.call("update_status");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text.starts_with("command update_status failed: ")) << result.error().text;
}

TEST(Bridge, application_metadata_and_window_queries_answer_from_the_configuration_and_the_window) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  // The values come from the configuration and from the fake window's defaults: titled,
  // fullscreen, 1280 by 800 at 0,0.
  EXPECT_EQ(*shell.call("app_name"), "Tavoro POS");
  EXPECT_EQ(*shell.call("app_version"), std::string(config::version));
  EXPECT_EQ(*shell.call("app_identifier", Json::object(), till_origin), std::string(config::identifier));
  EXPECT_EQ(*shell.call("window_title"), "Tavoro POS");
  EXPECT_EQ(*shell.call("window_is_fullscreen"), true);
  EXPECT_EQ(*shell.call("window_is_minimized"), false);
  EXPECT_EQ(*shell.call("window_inner_size"), (Json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(*shell.call("window_outer_position"), (Json{{"x", 0}, {"y", 0}}));
  // Once the fake window is set to fail with this text, window_is_visible passes that text through
  // unchanged.
  shell.main_window().fail("details", "the window is gone");
  EXPECT_EQ(shell.call("window_is_visible").error().text, "the window is gone");
}

TEST(Bridge, emitted_events_reach_only_listeners_of_that_event_until_they_unlisten) {
  FakeWindowShell shell;
  auto& window = shell.main_window();
  // Emitting with no listener succeeds but runs no script in the window.
  ASSERT_TRUE(shell.call("event_emit", Json{{"event", "sale"}, {"payload", 1}}));
  EXPECT_TRUE(window.scripts().empty());

  auto id = shell.call("event_listen", Json{{"event", "sale"}});
  ASSERT_TRUE(id);
  ASSERT_TRUE(shell.call("event_emit", Json{{"event", "other"}}));
  EXPECT_TRUE(window.scripts().empty());
  ASSERT_TRUE(shell.call("event_emit", Json{{"event", "sale"}, {"payload", {{"note", "</script>\u00e9\u2028"}}}}));
  ASSERT_EQ(window.scripts().size(), 1u);
  // Delivery is a script that calls __deliver only if the page's API exists, so a page without it
  // is left alone.
  EXPECT_EQ(window.scripts()[0],
            R"(window.tavoroShell && window.tavoroShell.__deliver("sale", {"note":"</script>\u00e9\u2028"});)");

  // Unlistening by the id that event_listen answered stops delivery: the next emit of sale adds no
  // script.
  ASSERT_TRUE(shell.call("event_unlisten", Json{{"id", *id}}));
  ASSERT_TRUE(shell.call("event_emit", Json{{"event", "sale"}}));
  EXPECT_EQ(window.scripts().size(), 1u);
  // The event name must be JSON text; the number 3 is refused with a text naming the argument.
  EXPECT_EQ(shell.call("event_listen", Json{{"event", 3}}).error().text,
            "command event_listen: the argument event must be text");
}

TEST(Bridge, window_list_and_is_queries_of_the_table_answer_from_the_window_and_its_settings) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  const std::pair<const char*, Json> cases[] = {
      {"window_list_all", Json::array({"main"})},
      {"window_is_always_on_top", false},
      {"window_is_closable", true},
      {"window_is_enabled", true},
      {"window_is_maximizable", true},
      {"window_is_minimizable", true},
      {"window_is_resizable", true},
  };
  // Each command is called from till_origin, so all of them must be granted to the till as well.
  for (const auto& [command, expected] : cases) {
    auto answer = shell.call(command, Json::object(), till_origin);
    ASSERT_TRUE(answer) << command << ": " << answer.error().text;
    EXPECT_EQ(*answer, expected) << command;
  }
}

TEST(Bridge, an_event_emitted_to_a_target_reaches_that_windows_listeners_and_no_window_is_no_error) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  auto& window = shell.main_window();
  ASSERT_TRUE(shell.call("event_listen", Json{{"event", "sale"}}));
  // With a target, the event goes to the listeners of the window under that label, here main,
  // where the listener above was registered.
  ASSERT_TRUE(shell.call("event_emit_to", Json{{"target", "main"}, {"event", "sale"}, {"payload", 2}}, till_origin));
  EXPECT_EQ(window.scripts(),
            std::vector<std::string>{R"(window.tavoroShell && window.tavoroShell.__deliver("sale", 2);)"});
  // A target that names no window succeeds and delivers nothing; a missing target is refused
  // instead.
  ASSERT_TRUE(shell.call("event_emit_to", Json{{"target", "other"}, {"event", "sale"}}));
  EXPECT_EQ(window.scripts().size(), 1u);
  EXPECT_EQ(shell.call("event_emit_to", Json{{"event", "sale"}}).error().text,
            "command event_emit_to: the argument target must be text");
}

TEST(Bridge, the_opener_opens_only_mail_telephone_and_web_addresses) {
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  // Only these schemes pass, and only in lower case at the very start of the text.
  for (const char* url : {"mailto:shop@example.com", "tel:+441234", "http://example.com/", "https://example.com/x"}) {
    EXPECT_TRUE(shell.call("opener_open_url", Json{{"url", url}}, till_origin)) << url;
  }
  // Uppercase HTTPS and a leading space are refused as well, so the scheme test is exact and
  // case-sensitive.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "HTTPS://example.com", "ftp://example.com",
                          " https://example.com"}) {
    auto result = shell.call("opener_open_url", Json{{"url", url}}, till_origin);
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().text, "command opener_open_url: this URL may not be opened");
  }
  // Only the accepted addresses reached the host's open_url, in the order they were called.
  EXPECT_EQ(shell.opened_urls(), (std::vector<std::string>{"mailto:shop@example.com", "tel:+441234",
                                                           "http://example.com/", "https://example.com/x"}));
  // Once the host's open_url fails, its text becomes the rejection unchanged.
  shell.fail("open_url", "no handler for this address");
  EXPECT_EQ(shell.call("opener_open_url", Json{{"url", "https://a.example"}}).error().text,
            "no handler for this address");

}

TEST(Bridge, the_opener_reveals_only_an_item_at_an_absolute_path_as_the_system_knows_one) {
#ifdef _WIN32
  constexpr bool on_windows = true;
#else
  constexpr bool on_windows = false;
#endif
  constexpr const char* relative = "command opener_reveal_item: the path must be absolute";
  struct Case {
    const char* path;
    const char* error_on_linux;  // nullptr: revealed
    const char* error_on_windows;
  };
  // On Linux only a path starting with a slash is revealed. On Windows a drive letter followed by
  // either kind of slash is revealed, a network path and a path with a quote get their own texts,
  // and a drive-relative path such as C:receipt.pdf is refused on both systems.
  const Case cases[] = {
      {"/tmp/receipt.pdf", nullptr, relative},  // no drive: relative to the current drive
      {"C:\\Users\\Zoë\\AppData\\Roaming\\com.tavoro.pos\\media\\receipt.pdf", relative, nullptr},
      {"C:/Users/shop/receipt.pdf", relative, nullptr},
      // Explorer would connect to the host and send the user's credentials.
      {"\\\\server\\share\\receipt.pdf", relative, "network and device paths are not shown"},
      {"C:\\Users\\shop\\x\" /root,C:\\Windows", relative, "the path must not hold a quote"},
      {"C:receipt.pdf", relative, relative},
      {"receipt.pdf", relative, relative},
      {"../receipt.pdf", relative, relative},
      {"", relative, relative},
  };
  FakeWindowShell shell;
  shell.grant_till_port(till_port);
  std::vector<std::string> revealed;
  for (const auto& c : cases) {
    const char* error = on_windows ? c.error_on_windows : c.error_on_linux;
    auto result = shell.call("opener_reveal_item", Json{{"path", c.path}}, till_origin);
    // A case must succeed exactly when it expects no error.
    EXPECT_EQ(result.has_value(), error == nullptr) << c.path;
    if (error == nullptr) {
      revealed.emplace_back(c.path);
    } else if (!result) {
      EXPECT_EQ(result.error().text, error) << c.path;
    }
  }
  // The host revealed exactly the accepted paths, in case order.
  EXPECT_EQ(shell.revealed_items(), revealed);
}

TEST(Bridge, answers_carry_either_the_value_or_the_rejection_text) {
  // A success is wrapped under ok, null included, and a failure's text under error.
  EXPECT_EQ(bridge_answer(Json{{"a", 1}}), R"({"ok":{"a":1}})");
  EXPECT_EQ(bridge_answer(Json(nullptr)), R"({"ok":null})");
  EXPECT_EQ(bridge_answer(fail("command x does not exist")), R"({"error":"command x does not exist"})");
}

// A call as both engines hand it over: the command from the address, the origin from the
// engine's header, never from anything the page wrote.
TEST(Bridge, a_request_is_judged_by_its_origin_header_and_answered_once_whatever_its_form) {
  // Unlike the fuzz host, this host grants port 49731, so the till origin is judged as the till's.
  struct Host final : BridgeHost {
    FakeWindow main{"main"};
    Window* find_window(std::string_view label) override { return label == "main" ? &main : nullptr; }
    Status open_url(std::string_view) override { return {}; }
    Status reveal_item(std::string_view) override { return {}; }
    std::optional<std::uint16_t> granted_till_port() override { return till_port; }
  } host;
  auto commands = std::make_shared<CommandTable>();
  commands->add("computer_fonts", [](const CallContext& context, const Json& arguments, Reply reply) {
    reply(Json{{"origin", context.origin}, {"arguments", arguments}});
  });
  Bridge bridge(commands, host);
  struct Case {
    std::string origin;
    std::string_view method;
    std::string_view address;
    std::optional<std::string> body;
    std::string answer;
  };
  // The command is percent-decoded from the address: computer%5ffonts reaches computer_fonts, and
  // an empty body reaches it as {}. A GET, an unreadable body, an empty name, an escape that
  // decodes to a slash, a truncated escape and an address of another scheme each get their own
  // rejection.
  const Case cases[] = {
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/computer_fonts", R"({"full_names":true})",
       R"({"ok":{"origin":"http://127.0.0.1:49731","arguments":{"full_names":true}}})"},
      {"tavoro://pages.invalid", "POST", "tavoro-bridge://call/computer%5ffonts", "",
       R"({"ok":{"origin":"tavoro://pages.invalid","arguments":{}}})"},
      {"http://localhost:49731", "POST", "tavoro-bridge://call/computer_fonts", "{}",
       R"({"error":"command computer_fonts is not allowed from this page"})"},
      {"http://127.0.0.1:8123", "POST", "tavoro-bridge://call/computer_fonts", "{}",
       R"({"error":"command computer_fonts is not allowed from this page"})"},
      {"null", "POST", "tavoro-bridge://call/computer_fonts", "{}",
       R"({"error":"command computer_fonts is not allowed from this page"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/computer_fonts", "[1]",
       R"({"error":"command computer_fonts needs a JSON object of arguments"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/no_such_command", "{}",
       R"({"error":"command no_such_command does not exist"})"},
      {"http://127.0.0.1:49731", "GET", "tavoro-bridge://call/computer_fonts", "",
       R"({"error":"command computer_fonts must be called through tavoroShell.invoke"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/computer_fonts", std::nullopt,
       R"({"error":"command computer_fonts: the arguments could not be read"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/", "{}", R"({"error":"the shell has no command at this address"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/a%2Fb", "{}",
       R"({"error":"the shell has no command at this address"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro-bridge://call/computer_fonts%4", "{}",
       R"({"error":"the shell has no command at this address"})"},
      {"http://127.0.0.1:49731", "POST", "tavoro://pages.invalid/computer_fonts", "{}",
       R"({"error":"the shell has no command at this address"})"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> answers;
    bridge.dispatch_request(
        {.window = &host.main, .origin = c.origin, .method = c.method, .address = c.address, .body = c.body},
        [&](Result<Json> result) { answers.push_back(bridge_answer(result)); });
    // Every form, refused or not, must yield exactly one answer.
    EXPECT_EQ(answers, std::vector<std::string>{c.answer}) << c.origin << " " << c.address;
  }
}

// Copying and writing a value recurse once per level: a page's deeply nested payload is
// refused before anything is built, as a call and as the request that carries it; an ordinary
// one still arrives.
TEST(Bridge, arguments_nested_deeper_than_the_limit_are_refused_before_they_are_built) {
  FakeWindowShell shell;
  auto& window = shell.main_window();
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto commands = std::make_shared<CommandTable>();
  ShellBridgeHost host(shell);
  Bridge bridge(commands, host);
  const CallContext context{&window, std::string(local_page_origin)};
  // A listener is registered so that any emit that got through would show up as a script in the
  // window.
  bridge.dispatch(context, "event_listen", R"({"event":"sale"})", [](Result<Json>) {});

  const std::string refused = "command event_emit: the arguments are nested deeper than 64 levels";
  // The outer arguments object adds one level: a payload of 64 nested arrays makes 65 levels and
  // is refused, while 63 makes 64 and passes. A million levels checks that the refusal comes
  // before anything recursive is built.
  for (const std::size_t depth : {std::size_t{1'000'000}, std::size_t{64}}) {
    const std::string arguments = R"({"event":"sale","payload":)" + nested(depth) + "}";
    Result<Json> answer = Json(nullptr);
    bridge.dispatch(context, "event_emit", arguments, [&](Result<Json> result) { answer = std::move(result); });
    ASSERT_FALSE(answer) << depth;
    EXPECT_EQ(answer.error().text, refused);

    std::string sent;
    bridge.dispatch_request({.window = &window,
                             .origin = std::string(local_page_origin),
                             .method = "POST",
                             .address = "tavoro-bridge://call/event_emit",
                             .body = arguments},
                            [&](Result<Json> result) { sent = bridge_answer(result); });
    // The request form refuses with the same text, wrapped as an error answer.
    EXPECT_EQ(sent, R"({"error":")" + refused + R"("})");
  }
  // No refused emit reached the window.
  EXPECT_TRUE(window.scripts().empty());

  Result<Json> answer = fail("none");
  bridge.dispatch(context, "event_emit", R"({"event":"sale","payload":)" + nested(63) + "}",
                  [&](Result<Json> result) { answer = std::move(result); });
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_EQ(window.scripts().size(), 1u);
  // The 63-level payload is delivered exactly as it was written.
  EXPECT_EQ(window.scripts()[0],
            "window.tavoroShell && window.tavoroShell.__deliver(\"sale\", " + nested(63) + ");");
}

}  // namespace
}  // namespace tavoro::window
