#include "shell/commands.h"

#include "common/log.h"
#include "data_folder/data_folder.h"
#include "data_folder/database_choice.h"
#include "shell/launch.h"
#include "shell/main_window.h"
#include "shell/till_session.h"
#include "update/install.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;
using window::CallContext;
using window::Json;
using window::Reply;

update::InstallHooks install_hooks(ShellState& state) {
  update::InstallHooks hooks;
  hooks.stop_server_and_exit = [&state] { stop_server_and_exit(state); };
  return hooks;
}

void open_logs_folder(ShellState& state) {
  // Resolved afresh: the command also works when start-up ended early.
  const auto data_folder = data_folder::resolve_data_folder();
  if (!data_folder) return;
  const auto logs = data_folder::data_folder_layout(*data_folder).logs;
  std::error_code code;
  if (!std::filesystem::is_directory(logs, code)) return;
  (void)state.shell.open_folder(logs.string());
}

}  // namespace

void start_retry_thread(ShellState& state) {
  state.background.start(work::retry, [&state] {
    const auto session = state.session.load();
    if (state.main_window() == nullptr || !session) return;
    relaunch(*session, RelaunchBy::page);
  });
}

void register_commands(ShellState& state, fonts::FontWorker& font_worker) {
  window::WindowShell& shell = state.shell;

  shell.register_command("open_logs_folder", [&state](const CallContext&, const Json&, Reply reply) {
    open_logs_folder(state);
    reply(Json(nullptr));
  });

  shell.register_command("window_minimize", [](const CallContext& context, const Json&, Reply reply) {
    if (context.window != nullptr) minimize_main(*context.window);
    reply(Json(nullptr));
  });

  shell.register_command("app_quit", [&state](const CallContext&, const Json&, Reply reply) {
    log::info(target, "the page asked the shell to quit");
    reply(Json(nullptr));
    const auto pending = state.pending_update.load();
    // With a pending update the installer takes over; it stops the server and ends the shell.
    if (update::install_update(pending.get(), install_hooks(state))) return;
    stop_server_and_exit(state);
  });

  shell.register_command("update_status", [&state](const CallContext&, const Json&, Reply reply) {
    const auto pending = state.pending_update.load();
    reply(update::update_status(pending.get()));
  });

  shell.register_command("update_restart", [&state](const CallContext&, const Json&, Reply reply) {
    const auto pending = state.pending_update.load();
    auto hooks = install_hooks(state);
    // The answer goes out before the shell ends, so the page is not left waiting.
    bool replied = false;
    auto exit_after_reply = hooks.stop_server_and_exit;
    hooks.stop_server_and_exit = [&] {
      reply(Json(true));
      replied = true;
      exit_after_reply();
    };
    const bool started = update::update_restart(pending.get(), hooks);
    if (!replied) reply(Json(started));
  });

  shell.register_command("retry_start", [&state](const CallContext&, const Json&, Reply reply) {
    log::info(target, "the offline page asked to try again");
    start_retry_thread(state);
    reply(Json(nullptr));
  });

  shell.register_command("use_local_database", [&state](const CallContext&, const Json&, Reply reply) {
    log::info(target, "the offline page asked for this machine's own database");
    const auto session = state.session.load();
    if (!session) {
      reply(fail("no environment yet"));
      return;
    }
    if (auto written = data_folder::write_local_choice(session->environment().layout().database_config); !written) {
      reply(std::unexpected(written.error()));
      return;
    }
    start_retry_thread(state);
    reply(Json(nullptr));
  });

  shell.register_command("computer_fonts", [&font_worker](const CallContext&, const Json&, Reply reply) {
    font_worker.computer_fonts([reply = std::move(reply)](Result<Json> result) { reply(std::move(result)); });
  });

  shell.register_command("computer_font_files", [&font_worker](const CallContext&, const Json& arguments, Reply reply) {
    const auto family = arguments.is_object() ? arguments.find("family") : arguments.end();
    if (!arguments.is_object() || family == arguments.end() || !family->is_string()) {
      reply(fail("computer_font_files needs the argument family as a text"));
      return;
    }
    font_worker.computer_font_files(family->get<std::string>(),
                                    [reply = std::move(reply)](Result<Json> result) { reply(std::move(result)); });
  });
}

}  // namespace tavoro::shell
