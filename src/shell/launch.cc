#include "shell/launch.h"

#include <optional>

#include <fmt/format.h>

#include "backup/database_stamp.h"
#include "common/log.h"
#include "common/text.h"
#include "common/url.h"
#include "data_folder/start_over.h"
#include "platform/tcp.h"
#include "till_server/backend.h"
#include "till_server/companion_jobs.h"
#include "till_server/server_process.h"

namespace tavoro::shell {
namespace {

constexpr auto target = log::target::shell;

std::string_view relaunch_log_line(RelaunchBy by) {
  if (by == RelaunchBy::till_watch) return "the till watch restarts the till server";
  // The till server's restart request comes from its own Database page, so it reads the same.
  return "the page asked for a restart";
}

}  // namespace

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

bool launch(TillSession& session) {
  ShellState& state = session.state();
  till_server::Environment& environment = session.environment();
  const LaunchSettings& settings = session.launch_settings();
  const auto& layout = environment.layout();

  // The upgrade backup: a snapshot before the migration, so a failed upgrade can be undone.
  const data_folder::DatabaseChoice choice = environment.database_choice();
  std::optional<std::filesystem::path> snapshot;
  const auto* server = std::get_if<data_folder::NetworkDatabase>(&choice);
  if (server == nullptr) {
    // Relaunches in a row - a crash loop, a page pressing "Try again now" - reuse the last
    // snapshot while the database is unchanged, so they never prune the older ones away.
    if (const auto unchanged = backup::unchanged_snapshot(session.last_snapshot, layout.database)) {
      log::info(target, "no new upgrade backup: the database is unchanged since {}",
                text::path_for_log(unchanged->string()));
      snapshot = *unchanged;
    } else {
      const auto stamp = backup::database_stamp(layout.database);
      auto taken = backup::take_snapshot(layout.database, layout.backups, environment.version(), settings.snapshot);
      if (!taken) {
        session.show_error_page("The database could not be backed up.", taken.error().text);
        return false;
      }
      snapshot = *taken;
      if (snapshot && stamp) session.last_snapshot = backup::TakenSnapshot{*snapshot, *stamp};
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
      session.show_offline_page(server->host, server->port, answered.error().text);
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
      if (restored && stamp && session.last_snapshot && session.last_snapshot->path == *snapshot) {
        session.last_snapshot->stamp = *stamp;
      }
    }
    session.show_error_page("The upgrade failed. " + outcome, migrated.error().text);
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
    session.show_error_page("The server could not start.", "no backend");
    return false;
  }
  auto started = till_server::start_server(environment, backend->job());
  if (!started) {
    session.show_error_page("The server could not start.", started.error().text);
    return false;
  }
  backend->store(std::move(*started));

  // Readiness.
  if (auto ready = till_server::wait_until_ready(environment.till_port(), environment.launch_secret(),
                                                 settings.readiness_seconds, *backend, settings.probe);
      !ready) {
    session.stop_server();
    session.show_error_page("The server did not become ready.", ready.error().text);
    return false;
  }

  // The till page, through the launch address (never logged: it carries the secret).
  if (auto parsed = url::check_absolute(session.launch_address()); !parsed) {
    session.stop_server();
    session.show_error_page("The launch address could not be built.", parsed.error().text);
    return false;
  }
  if (auto opened = session.open_till_page(); !opened) {
    session.stop_server();
    session.show_error_page("The till page could not be opened.", opened.error().text);
    return false;
  }

  // Up.
  log::info(target, "the till is up on port {}", environment.till_port());
  state.till_up = true;
  return true;
}

bool relaunch(TillSession& session, RelaunchBy by) {
  return relaunch_if(session, by, [] { return true; });
}

bool relaunch_if(TillSession& session, RelaunchBy by, const std::function<bool()>& still_needed) {
  std::lock_guard serial(session.launch_mutex);
  ShellState& state = session.state();
  if (!still_needed()) return state.till_up;
  log::info(target, "{}", relaunch_log_line(by));
  session.stop_server();
  data_folder::apply_start_over(session.environment().layout());
  till_server::reload_database_choice(session.environment());
  return launch(session);
}

void run_launch_thread(TillSession& session, const std::function<void()>& after_first_launch) {
  bool up = false;
  {
    std::lock_guard serial(session.launch_mutex);
    up = launch(session);
  }
  if (!up) return;
  // Daily, for the life of the process; its runs are not tied to any launch.
  ShellState& state = session.state();
  state.background.start(
      work::cloud_sync, [environment = session.shared_environment(), backend = state.backend.load()] {
        till_server::cloud_sync_thread(std::stop_token{}, environment, till_server::cloud_sync_period,
                                       backend ? &backend->job() : nullptr);
      });
  if (after_first_launch) after_first_launch();
}

}  // namespace tavoro::shell
