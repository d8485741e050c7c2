// The pending update: the slot that holds the verified installer, the notice pushed into the
// till page, the status the page asks for, and starting the installer. announce_update runs
// on the launch thread; the rest is called by the page commands on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "update/update.h"

namespace tavoro::update {

// Empty when the shell starts; filled once by announce_update and never emptied. It also
// remembers whether starting the installer has failed (never reset during the run).
class PendingUpdateSlot {
 public:
  void store(DownloadedUpdate update);
  std::optional<DownloadedUpdate> copy() const;

  void mark_installer_failed() { m_installer_failed = true; }
  bool installer_failed() const { return m_installer_failed; }

 private:
  mutable std::mutex m_mutex;
  std::optional<DownloadedUpdate> m_update;
  std::atomic<bool> m_installer_failed{false};
};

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

// Starts an installer: an executable file is run detached with installer_arguments; any
// other file goes to the desktop's default application.
Status start_installer(const std::filesystem::path& installer);

struct InstallHooks {
  // stop_server followed by exit_app(0); called after the installer has started.
  std::function<void()> stop_server_and_exit;
  std::function<Status(const std::filesystem::path&)> start = start_installer;
};

// Starts the pending update's installer and ends the shell through the hook: true. False
// when nothing is pending or the installer could not start (the slot then marks it and the
// update stays pending).
bool install_update(PendingUpdateSlot* slot, const InstallHooks& hooks);

// The page command update_restart: its log line, then install_update.
bool update_restart(PendingUpdateSlot* slot, const InstallHooks& hooks);

}  // namespace tavoro::update
