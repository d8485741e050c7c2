// The till server's processes: the loopback port and launch secret of a run, the prepared
// command every Python child starts from, the long-running server and the schema migration.
// Called on the thread that runs a launch (launch, control-listener or retry thread) and,
// for the port and the secret, on the main thread during start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/job.h"
#include "platform/process.h"
#include "till_server/environment.h"

namespace tavoro::till_server {

// Job names (POS_LOG_NAME): which of its jobs a till server process runs.
namespace job_name {
inline constexpr std::string_view server = "pos";
inline constexpr std::string_view migrate = "migrate";
inline constexpr std::string_view backup = "backup";
inline constexpr std::string_view cloud_sync = "cloud_sync";
}  // namespace job_name

// A loopback port free at the moment of the call; not held afterwards.
Result<std::uint16_t> find_free_port();

// 32 bytes from the operating system's secure random source as 64 lower-case hexadecimal
// digits. Error: "no random bytes from the system: {message}".
Result<std::string> generate_launch_secret();

// Program python/bin/python3 and working folder app in the resource folder, and the child's
// whole environment, which keeps Python away from the user's own site-packages
// (PYTHONNOUSERSITE). The caller adds the arguments and the standard streams.
platform::ProcessOptions prepare_till_command(const Environment& environment, std::string_view job_name);

// Moves the server logs one step down: daphne.log.5 is removed, daphne.log.4 ... .1 become
// .5 ... .2, daphne.log becomes daphne.log.1. Missing files are skipped; the first failure
// ends the rotation with "could not remove {path}: {message}" or
// "could not rename {from} to {to}: {message}".
Status rotate_server_logs(const std::filesystem::path& logs_folder);

// Copies daphne.log to daphne-fault.log, replacing an older copy, so the server's output of a
// fault outlives the rotations of the restarts that follow it. Returns the copy's path; the
// error is "could not keep {path}: {message}".
Result<std::filesystem::path> keep_server_log_of_fault(const std::filesystem::path& logs_folder);

// Rotates the logs, starts Daphne on 127.0.0.1 at the till port with both output streams in
// a fresh daphne.log, and places it in the job before it runs. The returned process is the
// child record for Backend's server slot.
Result<platform::Process> start_server(const Environment& environment, platform::Job& job);

// manage.py migrate --noinput to completion. Failure texts: "could not start python: {error}",
// or its standard output, LF, its standard error (invalid UTF-8 replaced, nothing trimmed).
// In `job` when one is given, so that a migration ends with the shell however it ends.
Status run_migration(const Environment& environment, platform::Job* job = nullptr);

}  // namespace tavoro::till_server
