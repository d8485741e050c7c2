// Start-up, as a fixed sequence of named steps; the order matters (the log before anything
// worth logging, the port before the listener that must avoid it, the shared objects before
// the threads that use them).
#include "shell/setup.h"

#include <thread>

#include "common/log.h"
#include "config/app_config.h"
#include "config/release/build_time.h"
#include "config/release_config.h"
#include "data_folder/data_folder.h"
#include "data_folder/start_over.h"
#include "platform/paths.h"
#include "platform/tcp.h"
#include "shell/control_listener.h"
#include "shell/launch.h"
#include "shell/main_window.h"
#include "shell/page_recovery.h"
#include "shell/till_watch.h"
#include "shell/trouble_pages.h"
#include "till_server/backend.h"
#include "till_server/server_process.h"
#include "till_server/till_tools.h"
#include "update/install.h"
#include "update/update.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

struct Folders {
  std::filesystem::path resources;
  data_folder::DataFolderLayout layout;
};

// What the till server needs before it can ever run; without any of it the error page shows.
struct TillServerGround {
  std::string secret_key;
  std::uint16_t till_port = 0;
  platform::Job job;
};

// The resource folder and the data folder with its layout and folders; failures are fatal.
Result<Folders> prepare_folders(const SetupSettings& settings) {
  std::filesystem::path resources;
  if (settings.resource_folder) {
    resources = *settings.resource_folder;
  } else {
    auto found = platform::executable_folder();
    if (!found) return std::unexpected(found.error());
    resources = *found;
  }
  const auto data_folder = settings.data_folder ? *settings.data_folder : data_folder::resolve_data_folder();
  if (!data_folder) return std::unexpected(data_folder.error());
  auto layout = data_folder::data_folder_layout(*data_folder);
  if (auto created = data_folder::create_data_folders(layout); !created) return std::unexpected(created.error());
  return Folders{std::move(resources), std::move(layout)};
}

void open_log(const data_folder::DataFolderLayout& layout) {
  log::open_shell_log(layout.logs);
  log::info(target, "Tavoro POS {} starting", config::version);
  if (config::release_endpoint_is_placeholder) {
    log::warn(target, "this development build has no release endpoint: the update check asks the placeholder {}",
              config::release_endpoint);
  }
}

// The secret key, the till server's port and the job; on a failure the error page, with the
// tray and the commands still working in their reduced way.
std::optional<TillServerGround> prepare_till_server(const data_folder::DataFolderLayout& layout, window::Window* main,
                                                    const std::string& page_origin) {
  auto secret_key = data_folder::load_secret_key(layout.secret_key);
  if (!secret_key) {
    show_error_page(main, page_origin, "The secret key file cannot be read.", secret_key.error().text);
    return std::nullopt;
  }
  const auto till_port = till_server::find_free_port();
  if (!till_port) {
    show_error_page(main, page_origin, "No free port could be found for the server.", till_port.error().text);
    return std::nullopt;
  }
  auto job = till_server::create_job();
  if (!job) {
    show_error_page(main, page_origin, "The server could not be placed under a job object.", job.error().text);
    return std::nullopt;
  }
  return TillServerGround{std::move(*secret_key), *till_port, std::move(*job)};
}

// Without a listener the shell runs on; the till server is then given no restart address.
std::optional<platform::TcpListener> open_listener(std::uint16_t till_port) {
  auto bound = open_control_listener(till_port);
  if (!bound) {
    log::warn(target, "no control listener: {}; the Database page cannot restart the server", bound.error().text);
    return std::nullopt;
  }
  return std::move(*bound);
}

data_folder::DatabaseChoice read_choice(const data_folder::DataFolderLayout& layout) {
  data_folder::apply_start_over(layout);
  data_folder::DatabaseChoice choice = data_folder::read_database_choice(layout.database_config);
  log::info(target, "database choice is {}", data_folder::display_text(choice));
  return choice;
}

std::shared_ptr<TillSession> register_shared_objects(ShellState& state, platform::Job job,
                                                     std::shared_ptr<till_server::Environment> environment,
                                                     std::string page_origin, const LaunchSettings& settings) {
  state.backend.store(std::make_shared<till_server::Backend>(std::move(job)));
  state.pending_update.store(update::make_pending_update_slot(environment->resource_folder()));
  return start_session(state, std::move(environment), std::move(page_origin), settings);
}

// After the first successful launch: check hourly (only a benchmark's build checks more often)
// for a release; announce a verified installer to the till page. Runs on the launch thread
// until a download succeeds.
void run_update_steps(TillSession& session) {
  const till_server::Environment& environment = session.environment();
  update::LoopSettings settings;
  settings.check.endpoint = std::string(config::release_endpoint);
  settings.check.installed = update::installed_version(environment.version());
  settings.check.build_time = config::build_time;
  settings.check.mark_file = environment.layout().manifest_seen;
  settings.check.release_key = std::string(config::release_key);
  settings.http.extra_ca_pem = std::string(config::release_extra_ca);
  settings.updates_folder = environment.layout().updates;
  settings.interval = std::chrono::seconds(config::update_check_interval_seconds);
  const auto downloaded = update::update_loop(settings, [](std::chrono::seconds wait) {
    std::this_thread::sleep_for(wait);
    return true;
  });
  const auto slot = session.state().pending_update.load();
  if (!downloaded || !slot) return;
  update::announce_update(*slot, *downloaded, [&session](std::string_view script) -> Status {
    window::Window* main = session.main_window();
    if (main == nullptr) return fail("there is no main window");
    return main->evaluate_script(script);
  });
}

void start_control_listener(std::shared_ptr<TillSession> session, platform::TcpListener listener) {
  // std::function needs a copyable body; the listener moves in through a shared holder.
  auto held = std::make_shared<platform::TcpListener>(std::move(listener));
  session->state().background.start(work::control_listener, [session, held] {
    run_control_listener(std::move(*held), session->environment().launch_secret(),
                         [&] { relaunch(*session, RelaunchBy::control_listener); });
  });
}

void start_launch_thread(std::shared_ptr<TillSession> session, bool check_for_updates) {
  session->state().background.start(work::launch, [session, check_for_updates] {
    run_launch_thread(*session, check_for_updates ? std::function<void()>([&] { run_update_steps(*session); })
                                                  : std::function<void()>());
  });
}

// Keeps the till running after it was up: a till server that ends or hangs is relaunched.
void start_till_watch(std::shared_ptr<TillSession> session, const WatchSettings& settings) {
  session->state().background.start(work::till_watch,
                                    [session, settings] { run_till_watch(std::stop_token{}, *session, settings); });
}

}  // namespace

Status setup(ShellState& state, const SetupSettings& settings) {
  window::Window* main = state.main_window();
  if (main == nullptr) return fail("the main window \"main\" does not exist");
  create_tray(state);
  const std::string page_origin = shell::page_origin(*main);

  auto folders = prepare_folders(settings);
  if (!folders) return std::unexpected(folders.error());
  open_log(folders->layout);

  auto ground = prepare_till_server(folders->layout, main, page_origin);
  if (!ground) return {};
  // Of the loopback pages, only the till's at this run's port may call the shell's commands.
  state.shell.grant_till_port(ground->till_port);
  auto listener = open_listener(ground->till_port);
  const std::uint16_t control_port = listener ? listener->port() : 0;
  data_folder::DatabaseChoice choice = read_choice(folders->layout);
  auto launch_secret = till_server::generate_launch_secret();
  if (!launch_secret) return std::unexpected(launch_secret.error());
  auto tools = till_server::find_till_tools(folders->resources, folders->layout.root);

  auto environment = std::make_shared<till_server::Environment>(
      folders->resources, folders->layout, ground->secret_key, *launch_secret, std::string(config::version),
      std::move(choice), ground->till_port, control_port, std::move(tools));
  auto session =
      register_shared_objects(state, std::move(ground->job), std::move(environment), page_origin, settings.launch);

  // A page the main window loses is loaded again; the till watch brings a lost till page back.
  register_page_recovery(session);
  if (listener) start_control_listener(session, std::move(*listener));
  start_launch_thread(session, settings.check_for_updates);
  start_till_watch(session, settings.watch);
  return {};
}

}  // namespace tavoro::shell
