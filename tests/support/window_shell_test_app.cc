// A program that hosts the real GTK window shell for the integration tests and the
// benchmark: the main window with the core's window and tray behaviour, a few commands that
// report their calls, and a line protocol on standard input driven from another thread.
//
// Environment: TAVORO_TEST_INSTANCE (instance name), TAVORO_TEST_FIRST_PAGE (first page),
// TAVORO_TEST_MINIMIZE_WAIT_MS (minimize_main's wait), TAVORO_TEST_LOG_DIR (where shell.log
// goes), TAVORO_TEST_GUARD=0 (no navigation guard, to reach the bridge from any origin),
// TAVORO_TEST_SETUP_NAVIGATE (setup reports the window it sees and navigates it there),
// TAVORO_TEST_TILL_PORT (the loopback port whose pages are the till's).
// Standard input, one command a line: "navigate <url>", "eval <script>", "state", "show",
// "minimize", "fullscreen <0|1>", "till_up <0|1>", "exit <code>".
// Standard output: "setup window ...", "ready", "called <command> <origin> [<arguments>]", "state ...", "minimized".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "common/log.h"
#include "shell/main_window.h"
#include "shell/till_session.h"
#include "window/run_window_shell.h"

namespace {

using namespace tavoro;
using window::CallContext;
using window::Json;
using window::Reply;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string flag(const Result<bool>& value) { return value ? (*value ? "1" : "0") : "error"; }

void print_state(window::Window& window) {
  auto details = window.details();
  say("state visible=" + flag(window.is_visible()) + " minimized=" + flag(window.is_minimized()) + " fullscreen=" +
      flag(window.is_fullscreen()) + " focused=" + (details ? std::to_string(details->focused) : "error") +
      " url=" + window.current_url().value_or(""));
}

// Reads commands on its own thread: every call into the shell crosses threads here.
void read_commands(shell::ShellState& state) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    window::Window* main = state.shell.window("main");
    if (verb == "navigate") {
      (void)main->navigate(rest);
    } else if (verb == "eval") {
      (void)main->evaluate_script(rest);
    } else if (verb == "state") {
      print_state(*main);
    } else if (verb == "show") {
      state.shell.post([&state] { shell::show_main_window(state); });
    } else if (verb == "minimize") {
      state.shell.post([main] {
        shell::minimize_main(*main);
        say("minimized");
      });
    } else if (verb == "fullscreen") {
      (void)main->set_fullscreen(rest == "1");
    } else if (verb == "till_up") {
      state.till_up = rest == "1";
    } else if (verb == "exit") {
      state.shell.exit(std::atoi(rest.c_str()));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = window::default_run_options();
  if (const char* name = std::getenv("TAVORO_TEST_INSTANCE")) options.instance_name = name;
  if (const char* page = std::getenv("TAVORO_TEST_FIRST_PAGE")) options.first_page = page;
  options.toolkit_module = TAVORO_TOOLKIT_MODULE;
  const char* wait_text = std::getenv("TAVORO_TEST_MINIMIZE_WAIT_MS");
  const auto minimize_wait = std::chrono::milliseconds(wait_text ? std::atoi(wait_text) : 300);

  std::unique_ptr<shell::ShellState> state;
  std::thread reader;
  const int code = window::run_window_shell(argc, argv, options, [&](window::WindowShell& shell) -> Status {
    state = std::make_unique<shell::ShellState>(shell);
    if (const char* logs = std::getenv("TAVORO_TEST_LOG_DIR")) log::open_shell_log(logs);
    shell::register_window_hooks(*state);
    if (const char* port = std::getenv("TAVORO_TEST_TILL_PORT")) {
      shell.grant_till_port(static_cast<std::uint16_t>(std::atoi(port)));
    }
    if (const char* guard = std::getenv("TAVORO_TEST_GUARD"); guard && std::string_view(guard) == "0") {
      shell.set_navigation_guard(nullptr);
    }
    shell::create_tray(*state);
    if (const char* page = std::getenv("TAVORO_TEST_SETUP_NAVIGATE")) {
      // What the core sees of the window while setup runs, then a navigation from setup.
      window::Window& main = *shell.window("main");
      const auto details = main.details();
      say("setup window " + std::string(details ? "built" : details.error().text) +
          " url=" + main.current_url().value_or(""));
      (void)main.navigate(page);
    }
    for (const char* name : {"open_logs_folder", "retry_start", "use_local_database"}) {
      shell.register_command(name, [name](const CallContext& context, const Json&, Reply reply) {
        say(std::string("called ") + name + " " + context.origin);
        reply(Json(nullptr));
      });
    }
    shell.register_command("update_status", [](const CallContext& context, const Json& arguments, Reply reply) {
      say("called update_status " + context.origin + " " + arguments.dump());
      reply(Json{{"origin", context.origin}, {"arguments", arguments}});
    });
    shell.register_command("window_minimize", [minimize_wait](const CallContext& context, const Json&, Reply reply) {
      say("called window_minimize " + context.origin);
      shell::minimize_main(*context.window, minimize_wait);
      reply(Json(nullptr));
    });
    shell.register_command("app_quit", [&state](const CallContext& context, const Json&, Reply reply) {
      say("called app_quit " + context.origin);
      shell::stop_server_and_exit(*state);
      reply(Json(nullptr));
    });
    // Lets its reply go unanswered: the page's call still ends.
    shell.register_command("update_restart", [](const CallContext& context, const Json&, Reply) {
      say("called update_restart " + context.origin);
    });
    // Answers from a worker thread, as the font commands do.
    shell.register_command("computer_fonts", [](const CallContext& context, const Json&, Reply reply) {
      say("called computer_fonts " + context.origin);
      std::thread([reply] { reply(Json::array({"Test Sans"})); }).detach();
    });
    reader = std::thread(read_commands, std::ref(*state));
    reader.detach();
    say("ready");
    return {};
  });
  std::fflush(stdout);
  std::_Exit(code);
}
