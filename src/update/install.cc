// Pending update, page notice and status, installer start.
#include "update/install.h"

#include <thread>

#include "common/log.h"
#include "common/text.h"
#include "platform/detached.h"
#include "platform/file.h"

namespace tavoro::update {

void PendingUpdateSlot::store(DownloadedUpdate update) {
  std::lock_guard lock(m_mutex);
  m_update = std::move(update);
}

std::optional<DownloadedUpdate> PendingUpdateSlot::copy() const {
  std::lock_guard lock(m_mutex);
  return m_update;
}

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

void announce_update(PendingUpdateSlot& slot, const DownloadedUpdate& update, const EvaluateScript& evaluate,
                     const AnnounceSettings& settings) {
  slot.store(update);
  const std::string script = update_notice_script(update);
  for (int i = 0; i < settings.count; ++i) {
    std::this_thread::sleep_for(settings.interval);
    (void)evaluate(script);
  }
}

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
  std::error_code ec;
  const auto status = std::filesystem::status(installer, ec);
  if (ec) return fail(ec.message());
  if (std::filesystem::is_regular_file(status) && platform::is_runnable(installer)) {
    return platform::start_detached(installer, {installer_arguments.begin(), installer_arguments.end()});
  }
  return platform::open_with_default_application(installer);
}

bool install_update(PendingUpdateSlot* slot, const InstallHooks& hooks) {
  const auto pending = slot != nullptr ? slot->copy() : std::nullopt;
  if (!pending) return false;
  log::info(log::target::shell, "update: installing {} from {}", pending->version,
            text::escape_for_log(pending->installer.string()));
  if (auto started = hooks.start(pending->installer); !started) {
    log::error(log::target::shell, "update: the installer could not start: {}", started.error().text);
    slot->mark_installer_failed();
    return false;
  }
  if (hooks.stop_server_and_exit) hooks.stop_server_and_exit();
  return true;
}

bool update_restart(PendingUpdateSlot* slot, const InstallHooks& hooks) {
  log::info(log::target::shell, "the page asked to restart for the update");
  return install_update(slot, hooks);
}

}  // namespace tavoro::update
