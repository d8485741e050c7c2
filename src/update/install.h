// The pending update: the slot that holds the verified installer, the notice pushed into the
// till page, the status the page asks for, and starting the installer. announce_update runs
// on the launch thread; the rest is called by the page commands on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "update/update.h"

namespace tavoro::update {

// Empty when the shell starts; filled once by announce_update and never emptied. It also
// remembers whether starting the installer has failed (never reset during the run), and the
// version an earlier installer gave up on: storing that version counts as a failed start.
class PendingUpdateSlot {
 public:
  PendingUpdateSlot() = default;
  explicit PendingUpdateSlot(std::string given_up_version) : m_given_up_version(std::move(given_up_version)) {}

  void store(DownloadedUpdate update);
  std::optional<DownloadedUpdate> copy() const;

  void mark_installer_failed() { m_installer_failed = true; }
  bool installer_failed() const { return m_installer_failed; }
  // Empty when no installer gave up before this run.
  const std::string& given_up_version() const { return m_given_up_version; }

 private:
  mutable std::mutex m_mutex;
  std::optional<DownloadedUpdate> m_update;
  std::atomic<bool> m_installer_failed{false};
  const std::string m_given_up_version;
};

// What an installer that gave up left for the program's next start: the file update-failed
// in the installation folder (the parent of the version folder the program runs from), the
// version on its first line and the installer's own words on the lines after it.
struct InstallerOutcome {
  std::string version;
  std::vector<std::string> words;
  bool operator==(const InstallerOutcome&) const = default;
};

// Nothing when no installer left an outcome (or it cannot be read).
std::optional<InstallerOutcome> read_installer_outcome(const std::filesystem::path& resource_folder);

// The slot of a new run, called once by start-up after the log is open: it knows the version
// an installer gave up on, and the installer's words are logged, so that the page is told the
// update could not install and quitting does not run the same installer again.
std::shared_ptr<PendingUpdateSlot> make_pending_update_slot(const std::filesystem::path& resource_folder);

// The installer's command line after the program: four arguments, as the installer
// receives "/P /UPDATE /R /ARGS" on Windows.
inline constexpr std::array<std::string_view, 4> installer_arguments = {"/P", "/UPDATE", "/R", "/ARGS"};

// Runs script in the main window's page (the lead's side looks the window up each time).
using EvaluateScript = std::function<Status(std::string_view script)>;

struct AnnounceSettings {
  int count = 30;
  std::chrono::milliseconds interval{1000};  // before each notice
};

// "window.postMessage({"dismissible":…,"ready":true,"type":"tavoro:update","version":"…"}, '*')"
std::string update_notice_script(const DownloadedUpdate& update);

// Stores the update in the slot, then pushes the notice `count` times, one interval apart;
// failed pushes are dropped. Blocks for count × interval.
void announce_update(PendingUpdateSlot& slot, const DownloadedUpdate& update, const EvaluateScript& evaluate,
                     const AnnounceSettings& settings = {});

// null without a slot or without a pending update, else {"version", "dismissible", "auto"}.
nlohmann::ordered_json update_status(const PendingUpdateSlot* slot);

// Starts an installer detached with installer_arguments (platform::start_installer).
Status start_installer(const std::filesystem::path& installer);

struct InstallHooks {
  // Stops the till server and ends the program with 0 (the core's stop_server_and_exit);
  // called after the installer has started.
  std::function<void()> stop_server_and_exit;
  std::function<Status(const std::filesystem::path&)> start = start_installer;
};

// Starts the pending update's installer and ends the shell through the hook: true. False
// when nothing is pending, when it is the version an earlier installer gave up on (quitting
// never runs a failing installer again), or the installer could not start (the slot then
// marks it and the update stays pending).
bool install_update(PendingUpdateSlot* slot, const InstallHooks& hooks);

// The page command update_restart: its log line, then install_update; the page's own request
// tries again a version an earlier installer gave up on.
bool update_restart(PendingUpdateSlot* slot, const InstallHooks& hooks);

}  // namespace tavoro::update
