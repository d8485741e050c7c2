// Pending update, page notice and status, the outcome a failed installer left, installer start.
#include "update/install.h"

#include <algorithm>
#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/detached.h"
#include "platform/file.h"

namespace tavoro::update {

// Runs under the slot's mutex, so copy() on the main thread never sees a half-moved update. A
// version equal to the one an earlier installer gave up on sets the failure flag at once, so
// update_status answers "auto" false before any start is tried. An empty given-up version never
// matches. A second store replaces the first.
void PendingUpdateSlot::store(DownloadedUpdate update) {
  std::lock_guard lock(m_mutex);
  if (!m_given_up_version.empty() && update.version == m_given_up_version) m_installer_failed = true;
  m_update = std::move(update);
}

// Reads update-failed from the parent of resource_folder and splits it on '\n'. The first line is
// the version, and later non-empty lines are the installer's words. An empty file, or one whose
// first line is empty, gives nothing. Example: "1.4.0\ndisk full\n\nretry\n" gives version "1.4.0"
// and words {"disk full", "retry"}.
std::optional<InstallerOutcome> read_installer_outcome(const std::filesystem::path& resource_folder) {
  // A few lines of text; anything longer is cut, not refused.
  constexpr std::size_t limit = 16 * 1024;
  const auto text = platform::read_file(resource_folder.parent_path() / "update-failed", limit);
  if (!text) return std::nullopt;
  InstallerOutcome outcome;
  std::size_t start = 0;
  while (start < text->size()) {
    // find gives npos for a last line without '\n', and min turns that into the text's end, so
    // that line is still taken. start then moves past the end, which ends the loop.
    const std::size_t end = std::min(text->find('\n', start), text->size());
    std::string line = text->substr(start, end - start);
    start = end + 1;
    if (outcome.version.empty()) {
      outcome.version = std::move(line);
      if (outcome.version.empty()) return std::nullopt;
    } else if (!line.empty()) {
      outcome.words.push_back(std::move(line));
    }
  }
  if (outcome.version.empty()) return std::nullopt;
  return outcome;
}

// Without an outcome the slot has no given-up version. With one, each line is escaped only for the
// log, while the slot keeps the raw version so it can be compared with later downloads.
std::shared_ptr<PendingUpdateSlot> make_pending_update_slot(const std::filesystem::path& resource_folder) {
  const auto outcome = read_installer_outcome(resource_folder);
  if (!outcome) return std::make_shared<PendingUpdateSlot>();
  const std::string version = text::escape_for_log(outcome->version);
  log::warn(log::target::shell, "update: the installer could not install {}; it is not started again at quit", version);
  for (const auto& line : outcome->words) {
    log::warn(log::target::shell, "update: the installer of {} said: {}", version, text::escape_for_log(line));
  }
  return std::make_shared<PendingUpdateSlot>(outcome->version);
}

// The copy is taken under the lock, so the caller works on its own value while another thread may
// still store.
std::optional<DownloadedUpdate> PendingUpdateSlot::copy() const {
  std::lock_guard lock(m_mutex);
  return m_update;
}

// The version goes through the JSON dump, so quotes or backslashes in it are escaped inside the
// script.
std::string update_notice_script(const DownloadedUpdate& update) {
  // nlohmann's ordered_json keeps the members in the order the page expects.
  const nlohmann::ordered_json notice = {
      {"dismissible", update.dismissible},
      {"ready", true},
      {"type", "tavoro:update"},
      {"version", update.version},
  };
  return "window.postMessage(" + notice.dump() + ", '*')";
}

// The slot is filled before the first notice, so a page that reacts to it and asks for the status
// already finds the update. With the defaults (30 × 1000 ms) the call blocks about 30 s. A count
// of zero or less stores the update and sends nothing.
void announce_update(PendingUpdateSlot& slot, const DownloadedUpdate& update, const EvaluateScript& evaluate,
                     const AnnounceSettings& settings) {
  slot.store(update);
  const std::string script = update_notice_script(update);
  for (int i = 0; i < settings.count; ++i) {
    std::this_thread::sleep_for(settings.interval);
    (void)evaluate(script);
  }
}

// "auto" is the negation of the failure flag. It is false once a start failed, or once the stored
// version is the one an earlier installer gave up on.
nlohmann::ordered_json update_status(const PendingUpdateSlot* slot) {
  const auto pending = slot != nullptr ? slot->copy() : std::nullopt;
  if (!pending) return nullptr;
  return nlohmann::ordered_json{
      {"version", pending->version},
      {"dismissible", pending->dismissible},
      {"auto", !slot->installer_failed()},
  };
}

Status start_installer(const std::filesystem::path& installer) {
  return platform::start_installer(installer, {installer_arguments.begin(), installer_arguments.end()});
}

namespace {

// Quit and the page's restart request share this path, and again_after_giving_up is the only
// difference between them. It works on a copy, so the slot's lock is not held while the installer
// starts or the hook ends the program. A failed start leaves the update in the slot and sets the
// flag.
bool start_pending_installer(PendingUpdateSlot* slot, const InstallHooks& hooks, bool again_after_giving_up) {
  const auto pending = slot != nullptr ? slot->copy() : std::nullopt;
  if (!pending) return false;
  if (!again_after_giving_up && pending->version == slot->given_up_version()) {
    log::info(log::target::shell, "update: {} is not installed at quit: its installer gave up before",
              pending->version);
    return false;
  }
  log::info(log::target::shell, "update: installing {} from {}", pending->version,
            text::path_for_log(pending->installer.string()));
  if (auto started = hooks.start(pending->installer); !started) {
    log::error(log::target::shell, "update: the installer could not start: {}", started.error().text);
    slot->mark_installer_failed();
    return false;
  }
  // Reached only after a successful start. An empty hook still returns true without ending the
  // program.
  if (hooks.stop_server_and_exit) hooks.stop_server_and_exit();
  return true;
}

}  // namespace

// Quit's path, which skips a version an earlier installer gave up on.
bool install_update(PendingUpdateSlot* slot, const InstallHooks& hooks) {
  return start_pending_installer(slot, hooks, false);
}

// The page's explicit request passes true, so even a given-up version gets another start.
bool update_restart(PendingUpdateSlot* slot, const InstallHooks& hooks) {
  log::info(log::target::shell, "the page asked to restart for the update");
  return start_pending_installer(slot, hooks, true);
}

}  // namespace tavoro::update
