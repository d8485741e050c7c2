/*
 * Runs the till server's Python companions and formats how a process ended. Each job starts from
 * prepare_till_command for its name, then sets its arguments and streams. The backup runs to
 * completion with its output captured, cloud sync is spawned and waited on with its output
 * discarded, and the thread repeats cloud sync until stop is requested.
 */
#include "till_server/companion_jobs.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/log.h"
#include "common/text.h"
#include "platform/file.h"
#include "till_server/server_process.h"

namespace tavoro::till_server {

std::string exit_status_text(const platform::ExitStatus& status) {
  if (status.kind == platform::ExitStatus::Kind::signalled) return fmt::format("exit code: signal {}", status.value);
  // Windows status codes (0xc0000005) have the highest bit set: written as Windows shows them.
  const auto code = static_cast<std::uint32_t>(status.value);
  // The value is looked at as 32 unsigned bits, so a negative int such as the one built from
  // 0xc0000005 is caught by its top bit and printed in hex, while 255 stays decimal.
  if ((code & 0x80000000u) != 0) return fmt::format("exit code: 0x{:x}", code);
  return fmt::format("exit code: {}", status.value);
}

void run_daily_backup(const Environment& environment, platform::Job* job) {
  auto options = prepare_till_command(environment, job_name::backup);
  options.job = job;
  options.arguments = {"manage.py", "backup_db", "--if-stale"};
  options.input = platform::StreamChoice::null_device();
  options.output = platform::StreamChoice::capture();
  options.error = platform::StreamChoice::capture();
  auto completed = platform::run_to_completion(options);
  if (!completed) {
    log::warn(log::target::backend, "daily backup could not start: {}", completed.error().text);
    return;
  }
  if (!completed->status.success()) {
    // On failure only the captured error stream is logged, untrimmed.
    log::warn(log::target::backend, "daily backup failed: {}", text::utf8_lossy(completed->error));
    return;
  }
  const std::string output = text::utf8_lossy(completed->output);
  // Success logs the trimmed output, so a silent backup still logs an empty info line.
  log::info(log::target::backend, "{}", text::trim_unicode_whitespace(output));
}

void run_cloud_sync(const Environment& environment, platform::Job* job) {
  auto options = prepare_till_command(environment, job_name::cloud_sync);
  options.job = job;
  options.arguments = {"manage.py", "cloud_sync"};
  options.input = platform::StreamChoice::inherit();
  options.output = platform::StreamChoice::null_device();
  options.error = platform::StreamChoice::null_device();
  auto process = platform::spawn(options);
  if (!process) {
    log::warn(log::target::backend, "cloud_sync failed to start: {}", process.error().text);
    return;
  }
  auto status = process->wait();
  // The process leaves the job only after a successful wait.
  if (status && job != nullptr) job->remove(process->id());
  if (!status) {
    log::warn(log::target::backend, "cloud_sync: {}", status.error().text);
    return;
  }
  log::info(log::target::backend, "cloud_sync exited {}", exit_status_text(*status));
}

void cloud_sync_thread(std::stop_token stop, std::shared_ptr<const Environment> environment,
                       std::chrono::milliseconds period, platform::Job* job) {
  std::mutex mutex;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    run_cloud_sync(*environment, job);
    std::unique_lock lock(mutex);
    // The predicate never holds, so the wait ends only when the period passes or the stop token
    // fires.
    wake.wait_for(lock, stop, period, [] { return false; });
  }
}

}  // namespace tavoro::till_server
