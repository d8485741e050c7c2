// The till server's processes. Paths reach the till server as UTF-8 text with forward slashes.
#include "till_server/server_process.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "common/text.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/socket.h"
#include "till_server/runtime.h"

namespace tavoro::till_server {

Result<std::uint16_t> find_free_port() { return platform::free_loopback_port(); }

Result<std::string> generate_launch_secret() {
  auto bytes = platform::secure_random_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return text::to_lower_hex(*bytes);
}

platform::ProcessOptions prepare_till_command(const Environment& environment, std::string_view job_name) {
  const auto& resources = environment.resource_folder();
  const auto& layout = environment.layout();
  platform::ProcessOptions options;
  options.program = python_program(resources);
  options.working_folder = resources / "app";

  auto& variables = options.environment;
  for (const char* name : copied_variables()) {
    if (auto value = platform::environment_variable(name)) variables.emplace_back(name, std::move(*value));
  }
  const std::uint16_t control_port = environment.control_port();
  variables.emplace_back("DEBUG", "False");
  variables.emplace_back("SECRET_KEY", environment.secret_key());
  variables.emplace_back("ALLOWED_HOSTS", "127.0.0.1,localhost");
  variables.emplace_back("POS_DATABASE_URL", environment.database_url());
  variables.emplace_back("POS_DATABASE_CONFIG_FILE", platform::forward_slash_text(layout.database_config));
  variables.emplace_back("POS_SHELL_RESTART_URL",
                         control_port == 0 ? std::string() : fmt::format("http://127.0.0.1:{}/restart", control_port));
  variables.emplace_back("CLOUD_DATA_DIR", platform::forward_slash_text(layout.root));
  variables.emplace_back("CLOUD_TOKEN_STORE", std::string(token_store_name(environment.tools().token_store)));
  variables.emplace_back("POS_APP_VERSION", environment.version());
  variables.emplace_back("POS_LAUNCH_SECRET", environment.launch_secret());
  variables.emplace_back("POS_MEDIA_ROOT", platform::forward_slash_text(layout.media));
  variables.emplace_back("POS_BACKUP_DIR", platform::forward_slash_text(layout.backups));
  variables.emplace_back("POS_LOG_DIR", platform::forward_slash_text(layout.logs));
  variables.emplace_back("POS_LOG_NAME", std::string(job_name));
  variables.emplace_back("POS_PRINT_DISPATCHER", "spool");
  variables.emplace_back("POS_PDF_PRINT_HELPER", platform::forward_slash_text(environment.tools().pdf_print_helper));
  variables.emplace_back("POS_PG_DUMP", platform::forward_slash_text(environment.tools().pg_dump));
  variables.emplace_back("POS_MACHINE_ID_FILE", platform::forward_slash_text(layout.machine_id));
  variables.emplace_back("PYTHONDONTWRITEBYTECODE", "1");
  variables.emplace_back("PYTHONUNBUFFERED", "1");
  // The user's own site-packages (~/.local/lib/python3.x, %APPDATA%\Python) is not the till
  // server's: a .pth file or usercustomize there would run in every child. In the environment
  // rather than as -s, so that Python programs the till server starts are kept out of it too,
  // and the command lines stay as till servers know them.
  variables.emplace_back("PYTHONNOUSERSITE", "1");
  return options;
}

Status rotate_server_logs(const std::filesystem::path& logs_folder) {
  const auto log_file = [&](int n) {
    return logs_folder / (n == 0 ? std::string("daphne.log") : "daphne.log." + std::to_string(n));
  };
  // Only an existing entry is touched: the file system may refuse even to look for a
  // missing one in a folder we cannot write, and that must not count as a failure.
  const auto exists = [](const std::filesystem::path& path) {
    std::error_code code;
    (void)std::filesystem::symlink_status(path, code);
    return code != std::errc::no_such_file_or_directory;
  };
  if (const auto oldest = log_file(5); exists(oldest)) {
    if (auto removed = platform::remove_entry(oldest); !removed) {
      return fail("could not remove " + oldest.string() + ": " + removed.error().text);
    }
  }
  for (int n = 4; n >= 0; --n) {
    const auto from = log_file(n);
    const auto to = log_file(n + 1);
    if (!exists(from)) continue;
    if (auto moved = platform::rename_over(from, to); !moved) {
      return fail("could not rename " + from.string() + " to " + to.string() + ": " + moved.error().text);
    }
  }
  return {};
}

Result<std::filesystem::path> keep_server_log_of_fault(const std::filesystem::path& logs_folder) {
  const auto log = logs_folder / "daphne.log";
  const auto kept = logs_folder / "daphne-fault.log";
  const auto partial = logs_folder / "daphne-fault.log.tmp";
  // Whole and flushed before it takes the kept name, so a power cut leaves the old kept log or
  // the new one.
  if (auto copied = platform::copy_file_flushed(log, partial, platform::FileAccess::owner_only); !copied) {
    return fail("could not keep " + log.string() + ": " + copied.error().text);
  }
  if (auto moved = platform::rename_durably(partial, kept); !moved) {
    return fail("could not keep " + log.string() + ": " + moved.error().text);
  }
  return kept;
}

Result<platform::Process> start_server(const Environment& environment, platform::Job& job) {
  const auto& logs = environment.layout().logs;
  if (auto rotated = rotate_server_logs(logs); !rotated) return std::unexpected(rotated.error());

  // Both streams name one file: the child gets one open file for both, so the file keeps the
  // order in which the server wrote.
  const auto log_path = logs / "daphne.log";
  auto options = prepare_till_command(environment, job_name::server);
  options.arguments = {"-m",
                       "daphne",
                       "-v",
                       "0",
                       "-b",
                       "127.0.0.1",
                       "-p",
                       std::to_string(environment.till_port()),
                       "src.asgi:application"};
  options.input = platform::StreamChoice::null_device();
  options.output = platform::StreamChoice::file(log_path);
  options.error = platform::StreamChoice::file(log_path);
  options.session = platform::Session::detached;
  options.job = &job;
  return platform::spawn(options);
}

Status run_migration(const Environment& environment, platform::Job* job) {
  auto options = prepare_till_command(environment, job_name::migrate);
  options.job = job;
  options.arguments = {"manage.py", "migrate", "--noinput"};
  options.input = platform::StreamChoice::null_device();
  options.output = platform::StreamChoice::capture();
  options.error = platform::StreamChoice::capture();
  auto completed = platform::run_to_completion(options);
  if (!completed) return fail("could not start python: " + completed.error().text);
  if (!completed->status.success()) {
    return fail(text::utf8_lossy(completed->output) + "\n" + text::utf8_lossy(completed->error));
  }
  return {};
}

}  // namespace tavoro::till_server
