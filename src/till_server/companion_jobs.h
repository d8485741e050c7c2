// The till server's companion jobs - the daily backup and cloud synchronisation, run as
// Python children prepared like the server - and the start over that wipes this machine's
// own till data. The backup runs on the launching thread, cloud synchronisation on its own
// thread, start over on the main thread at start-up and on a relaunching thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "data_folder/data_folder.h"
#include "platform/process.h"
#include "till_server/environment.h"

namespace tavoro::till_server {

inline constexpr std::chrono::milliseconds cloud_sync_period = std::chrono::hours(24);

// "exit code: {code}" for a process that exited (a code with the highest bit set in
// lower-case hexadecimal: "exit code: 0xc0000005"), "exit code: signal {number}" for one a
// signal ended.
std::string exit_status_text(const platform::ExitStatus& status);

// The companion jobs run in the job given (the till server's), so that they end with the
// shell however it ends; without one they outlive it.

// manage.py backup_db --if-stale to completion; the outcome is only logged.
void run_daily_backup(const Environment& environment, platform::Job* job = nullptr);

// manage.py cloud_sync to completion; logs "cloud_sync exited {status}".
void run_cloud_sync(const Environment& environment, platform::Job* job = nullptr);

// The cloud-synchronisation thread's body: a run at once, then another `period` after each
// run ended, until stop is requested (the shell never asks; tests do). `job` must outlive it.
void cloud_sync_thread(std::stop_token stop, std::shared_ptr<const Environment> environment,
                       std::chrono::milliseconds period, platform::Job* job = nullptr);

}  // namespace tavoro::till_server
