// Start-up, in its fixed order of steps.
#include "shell/setup.h"

#include <thread>

#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "data_folder/data_folder.h"
#include "till_server/server_process.h"
#include "common/log.h"
#include "config/app_config.h"
#include "config/release_config.h"
#include "shell/control_listener.h"
#include "shell/main_window.h"
#include "platform/paths.h"
#include "platform/tcp.h"
#include "update/install.h"
#include "update/update.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

// After the first successful launch: check hourly for a release; announce a verified
// installer to the till page. Runs on the launch thread until a download succeeds.
void run_update_steps(ShellState& state, const till_server::Environment& environment) {
  update::LoopSettings settings;
  settings.check.endpoint = std::string(config::release_endpoint);
  settings.check.installed = update::installed_version(environment.version());
  settings.check.build_time = config::build_time;
  settings.check.mark_file = environment.layout().manifest_seen;
  settings.check.release_key = std::string(config::release_key);
  settings.updates_folder = environment.layout().root / "updates";
  const auto downloaded = update::update_loop(settings, [](std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
    return true;
  });
  const auto slot = state.pending_update.load();
  if (!downloaded || !slot) return;
  update::announce_update(*slot, *downloaded, [&state](std::string_view script) -> Status {
    window::Window* main = state.shell.window(main_window_label);
    if (main == nullptr) return fail("there is no main window");
    return main->evaluate_script(script);
  });
}

}  // namespace

Status setup(ShellState& state, const SetupSettings& settings) {
  // 1.
  window::Window* main = state.shell.window(main_window_label);
  if (main == nullptr) return fail("the main window \"main\" does not exist");
  // 2-3.
  create_tray(state);
  const std::string origin = page_origin(*main);

  // 4-5.
  std::filesystem::path resource_folder;
  if (settings.resource_folder) {
    resource_folder = *settings.resource_folder;
  } else {
    auto found = platform::executable_folder();
    if (!found) return std::unexpected(found.error());
    resource_folder = *found;
  }
  const auto data_folder = data_folder::resolve_data_folder();
  if (!data_folder) return std::unexpected(data_folder.error());
  const auto layout = data_folder::data_folder_layout(*data_folder);
  if (auto created = data_folder::create_data_folders(layout); !created) return created;

  // 6-7.
  log::open_shell_log(layout.logs);
  log::info(target, "Tavoro POS {} starting", config::version);

  // 8-10: the error page, with the tray and the commands still working in their reduced way.
  const auto secret_key = data_folder::load_secret_key(layout.secret_key);
  if (!secret_key) {
    show_error_page(main, origin, "The secret key file cannot be read.", secret_key.error().text);
    return {};
  }
  const auto till_port = till_server::find_free_port();
  if (!till_port) {
    show_error_page(main, origin, "No free port could be found for the server.", till_port.error().text);
    return {};
  }
  auto job = till_server::create_job();
  if (!job) {
    show_error_page(main, origin, "The server could not be placed under a job object.", job.error().text);
    return {};
  }

  // 11.
  std::optional<platform::TcpListener> listener;
  if (auto bound = platform::TcpListener::bind_loopback(0); bound) {
    listener.emplace(std::move(*bound));
  } else {
    log::warn(target, "no control listener: {}; the Database page cannot restart the server", bound.error().text);
  }
  const std::uint16_t control_port = listener ? listener->port() : 0;

  // 12-14.
  till_server::apply_start_over(layout);
  data_folder::DatabaseChoice choice = data_folder::read_database_choice(layout.database_config);
  log::info(target, "database choice is {}", data_folder::display_text(choice));
  auto launch_secret = till_server::generate_launch_secret();
  if (!launch_secret) return std::unexpected(launch_secret.error());

  // 15.
  auto environment = std::make_shared<till_server::Environment>(resource_folder, layout, *secret_key, *launch_secret,
                                                            std::string(config::version), std::move(choice),
                                                            *till_port, control_port);
  state.backend.store(std::make_shared<till_server::Backend>(std::move(*job)));
  state.pending_update.store(std::make_shared<update::PendingUpdateSlot>());
  state.installer_failed.store(std::make_shared<std::atomic<bool>>(false));
  state.environment.store(environment);

  // 16.
  if (listener) {
    std::thread([&state, main, origin, environment, listener = std::move(*listener),
                 launch_settings = settings.launch]() mutable {
      run_control_listener(std::move(listener), environment->launch_secret(),
                           [&] { relaunch(state, main, origin, *environment, launch_settings); });
    }).detach();
  }

  // 17.
  std::thread([&state, main, origin, environment, settings] {
    run_launch_thread(state, main, origin, environment,
                      settings.check_for_updates ? std::function<void()>([&state, environment] {
                        run_update_steps(state, *environment);
                      })
                                                 : std::function<void()>(),
                      settings.launch);
  }).detach();
  return {};
}

}  // namespace tavoro::shell
