// The launch sequence and the trouble pages.
#include "shell/launch.h"

#include <optional>

#include <fmt/format.h>

#include "backup/database_stamp.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/server_process.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "shell/main_window.h"
#include "platform/tcp.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

Status navigate(window::Window* window, std::string_view url) {
  if (window == nullptr) return fail("there is no main window");
  return window->navigate(url);
}

}  // namespace

std::string encode_every_byte(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  return out;
}

void show_error_page(window::Window* window, std::string_view page_origin, std::string_view why,
                     std::string_view detail) {
  log::error(target, "start failed: {} | {}", why, detail);
  const std::string reference = "error.html?why=" + encode_every_byte(why) + "&detail=" + encode_every_byte(detail);
  const auto page_url = url::resolve(page_origin, reference);
  if (!page_url) {
    log::error(target, "could not build the error page URL: {}", page_url.error().text);
    return;
  }
  log::info(target, "showing the error page at {}", *page_url);
  if (auto shown = navigate(window, *page_url); !shown) {
    log::error(target, "could not show the error page: {}", shown.error().text);
  }
}

void show_offline_page(window::Window* window, std::string_view page_origin, std::string_view host,
                       std::uint16_t port, std::string_view detail) {
  const std::string reference = "offline.html?host=" + encode_every_byte(host) + "&port=" + std::to_string(port) +
                                "&detail=" + encode_every_byte(detail);
  const auto page_url = url::resolve(page_origin, reference);
  if (!page_url) {
    log::error(target, "could not build the offline page URL: {}", page_url.error().text);
    return;
  }
  if (auto shown = navigate(window, *page_url); !shown) {
    log::error(target, "could not show the offline page: {}", shown.error().text);
  }
}

Status check_database_server(std::string_view host, std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto addresses = platform::resolve(host, port);
  if (!addresses) return fail(fmt::format("{}:{}: {}", host, port, addresses.error().text));
  if (addresses->empty()) return fail(fmt::format("{}:{}: no address", host, port));
  std::string last_failure;
  for (const auto& address : *addresses) {
    const auto connected = platform::try_connect(address, timeout);
    if (connected) return {};
    last_failure = address.text + ": " + connected.error().text;
  }
  return fail(std::move(last_failure));
}

bool launch(ShellState& state, window::Window* window, const std::string& page_origin,
            till_server::Environment& environment, const LaunchSettings& settings) {
  const auto& layout = environment.layout();

  // The upgrade backup: a snapshot before the migration, so a failed upgrade can be undone.
  const data_folder::DatabaseChoice choice = environment.database_choice();
  std::optional<std::filesystem::path> snapshot;
  const auto* server = std::get_if<data_folder::NetworkDatabase>(&choice);
  if (server == nullptr) {
    if (const auto unchanged = settings.reuse_unchanged_snapshot
                                   ? backup::unchanged_snapshot(state.last_snapshot, layout.database)
                                   : std::nullopt) {
      log::info(target, "no new upgrade backup: the database is unchanged since {}", unchanged->string());
      snapshot = *unchanged;
    } else {
      const auto stamp = backup::database_stamp(layout.database);
      auto taken = backup::take_snapshot(layout.database, layout.backups, environment.version(), settings.snapshot);
      if (!taken) {
        show_error_page(window, page_origin, "The database could not be backed up.", taken.error().text);
        return false;
      }
      snapshot = *taken;
      if (snapshot && stamp) state.last_snapshot = backup::TakenSnapshot{*snapshot, *stamp};
    }
  } else {
    log::info(target,
              "no upgrade backup: the data is on a database server, whose own nightly backup is the shop's cover "
              "for this migrate");
    // The database server check: it must answer before anything is migrated or started.
    if (auto answered = check_database_server(server->host, server->port, settings.server_check_timeout); !answered) {
      // The host comes from database.json, and the failure text repeats it.
      log::error(target, "the database server does not answer: {}:{} | {}", text::escape_for_log(server->host),
                 server->port, text::escape_for_log(answered.error().text));
      show_offline_page(window, page_origin, server->host, server->port, answered.error().text);
      return false;
    }
  }

  // The migration and the daily backup run in the till server's job too: a shell killed
  // mid-migration must not leave a migration running beside the next start's.
  const auto backend = state.backend.load();
  platform::Job* job = backend ? &backend->job() : nullptr;

  // The migration; on failure the snapshot goes back over the database.
  if (auto migrated = till_server::run_migration(environment, job); !migrated) {
    std::string outcome;
    if (snapshot) {
      const bool restored = backup::restore_snapshot(*snapshot, layout.database).has_value();
      outcome = restored ? "The previous database was restored." : "Restore FAILED - keep the backups folder.";
      // The database now holds exactly the snapshot's content again.
      const auto stamp = backup::database_stamp(layout.database);
      if (restored && stamp && state.last_snapshot && state.last_snapshot->path == *snapshot) {
        state.last_snapshot->stamp = *stamp;
      }
    }
    show_error_page(window, page_origin, "The upgrade failed. " + outcome, migrated.error().text);
    return false;
  }

  // The launch backup, the till server's own stale-only daily backup.
  if (std::holds_alternative<data_folder::LocalDatabase>(environment.database_choice())) {
    till_server::run_daily_backup(environment, job);
  } else {
    log::info(target, "no launch backup: the database server takes the nightly backup");
  }

  // The till server, in the job.
  if (!backend) {
    show_error_page(window, page_origin, "The server could not start.", "no backend");
    return false;
  }
  auto started = till_server::start_server(environment, backend->job());
  if (!started) {
    show_error_page(window, page_origin, "The server could not start.", started.error().text);
    return false;
  }
  backend->store(std::move(*started));

  // Readiness.
  if (auto ready = till_server::wait_until_ready(environment.till_port(), environment.launch_secret(),
                                            settings.readiness_seconds, *backend, settings.probe);
      !ready) {
    stop_server(state);
    show_error_page(window, page_origin, "The server did not become ready.", ready.error().text);
    return false;
  }

  // The till page, through the launch address (never logged: it carries the secret).
  const std::string launch_address =
      fmt::format("http://127.0.0.1:{}/launch/?s={}", environment.till_port(), environment.launch_secret());
  if (auto parsed = url::check_absolute(launch_address); !parsed) {
    stop_server(state);
    show_error_page(window, page_origin, "The launch address could not be built.", parsed.error().text);
    return false;
  }
  if (auto opened = navigate(window, launch_address); !opened) {
    stop_server(state);
    show_error_page(window, page_origin, "The till page could not be opened.", opened.error().text);
    return false;
  }

  // Up.
  log::info(target, "the till is up on port {}", environment.till_port());
  state.till_up = true;
  return true;
}

bool relaunch(ShellState& state, window::Window* window, const std::string& page_origin,
              till_server::Environment& environment, const LaunchSettings& settings) {
  return relaunch_if(state, window, page_origin, environment, settings, [] {
    log::info(target, "the page asked for a restart");
    return true;
  });
}

bool relaunch_if(ShellState& state, window::Window* window, const std::string& page_origin,
                 till_server::Environment& environment, const LaunchSettings& settings,
                 const std::function<bool()>& still_needed) {
  std::lock_guard serial(state.launch_mutex);
  if (!still_needed()) return state.till_up;
  stop_server(state);
  till_server::apply_start_over(environment.layout());
  till_server::reload_database_choice(environment);
  return launch(state, window, page_origin, environment, settings);
}

void run_launch_thread(ShellState& state, window::Window* window, std::string page_origin,
                       std::shared_ptr<till_server::Environment> environment,
                       const std::function<void()>& after_first_launch, const LaunchSettings& settings) {
  bool up = false;
  {
    std::lock_guard serial(state.launch_mutex);
    up = launch(state, window, page_origin, *environment, settings);
  }
  if (!up) return;
  // Daily, for the life of the process; its runs are not tied to any launch.
  state.background.start(work::cloud_sync, [environment, backend = state.backend.load()] {
    till_server::cloud_sync_thread(std::stop_token{}, environment, till_server::cloud_sync_period,
                                   backend ? &backend->job() : nullptr);
  });
  if (after_first_launch) after_first_launch();
}

}  // namespace tavoro::shell
