// Shell log writer on spdlog: one shared file sink whose own mutex is the per-line lock; the
// sink moves the file down the rotations when the next line would take it past its size.
#include "common/log.h"
#include "common/log_rotation.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/file_helper.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

namespace tavoro::log {
namespace {

std::string_view level_word(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
  }
  return "INFO";
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::error:
      return spdlog::level::err;
    case Level::warn:
      return spdlog::level::warn;
    case Level::info:
      return spdlog::level::info;
    case Level::debug:
      return spdlog::level::debug;
  }
  return spdlog::level::info;
}

// spdlog's own level names are lower case ("warning"); the shell log wants ERROR, WARN, INFO.
class LevelWordFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word = "INFO";
    if (msg.level == spdlog::level::err)
      word = "ERROR";
    else if (msg.level == spdlog::level::warn)
      word = "WARN";
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWordFlag>(); }
};

// The log names the user's files and servers: the user's alone, like the folder.
void make_private(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               ignored);
}

// shell.log and its rotations shell.log.1 (the newest) to shell.log.5. Before a line that would
// take shell.log past its size, .5 is removed, .4 ... .1 become .5 ... .2 and shell.log becomes
// .1; a fresh shell.log takes the line. When the files cannot be moved (another program holds
// one open), shell.log starts again empty: whatever happens, the log stays bounded.
class RotatingShellSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  RotatingShellSink(std::filesystem::path path, std::uintmax_t file_bytes)
      : m_path(std::move(path)), m_file_bytes(file_bytes) {
    m_file.open(m_path.string(), /*truncate=*/false);
    make_private(m_path);
    m_size = m_file.size();
    m_open = true;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (!m_open || (m_size > 0 && m_size + line.size() > m_file_bytes)) rotate();
    m_file.write(line);
    m_size += line.size();
  }
  void flush_() override { m_file.flush(); }

 private:
  std::filesystem::path rotation(int n) const {
    auto path = m_path;
    path += "." + std::to_string(n);
    return path;
  }

  // Throws (and the line is lost) when no fresh file can be opened; the next line tries again.
  void rotate() {
    m_file.close();
    m_open = false;
    std::error_code code;
    std::filesystem::remove(rotation(shell_log_rotations), code);
    for (int n = shell_log_rotations - 1; n >= 0 && !code; --n) {
      const auto from = n == 0 ? m_path : rotation(n);
      if (std::filesystem::exists(from, code)) std::filesystem::rename(from, rotation(n + 1), code);
    }
    m_file.open(m_path.string(), /*truncate=*/true);
    make_private(m_path);
    m_size = 0;
    m_open = true;
  }

  const std::filesystem::path m_path;
  const std::uintmax_t m_file_bytes;
  spdlog::details::file_helper m_file;
  std::uintmax_t m_size = 0;
  bool m_open = false;
};

std::atomic<std::shared_ptr<spdlog::sinks::sink>> g_sink;

// Lines logged before the log file is first opened (start-up logs its tray and page-origin
// problems before the data folder exists); written to the file, with their own times, when
// it opens. Bounded, and dropped for good once a log was opened or failed to open.
struct EarlyLine {
  spdlog::log_clock::time_point time;
  Level level;
  std::string target;
  std::string message;
};
std::mutex g_early_mutex;
std::vector<EarlyLine> g_early_lines;
bool g_early_open = true;
constexpr std::size_t early_lines_kept = 64;
std::mutex g_capture_mutex;
Capture* g_capture = nullptr;

}  // namespace

struct Capture::State {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

void open_shell_log(const std::filesystem::path& logs_folder) { open_shell_log(logs_folder, shell_log_bytes); }

void open_shell_log(const std::filesystem::path& logs_folder, std::uintmax_t file_bytes) {
  std::error_code ignored;
  std::filesystem::create_directories(logs_folder, ignored);
  try {
    auto sink = std::make_shared<RotatingShellSink>(logs_folder / "shell.log", file_bytes);
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    formatter->add_flag<LevelWordFlag>('*').set_pattern("%H:%M:%S [%*] %v");
    sink->set_formatter(std::move(formatter));
    std::lock_guard early(g_early_mutex);
    for (const auto& line : g_early_lines) {
      spdlog::details::log_msg msg(spdlog::string_view_t(line.target), to_spdlog(line.level),
                                   spdlog::string_view_t(line.message));
      msg.time = line.time;
      sink->log(msg);
    }
    sink->flush();
    g_sink.store(std::move(sink));
  } catch (const std::exception&) {
    g_sink.store(nullptr);  // no log, silently
  }
  std::lock_guard early(g_early_mutex);
  g_early_lines.clear();
  g_early_open = false;
}

void close_shell_log() { g_sink.store(nullptr); }

void write(Level level, std::string_view target, std::string_view message) {
  if (level == Level::debug) return;
  {
    std::lock_guard lock(g_capture_mutex);
    if (g_capture != nullptr) {
      std::lock_guard state_lock(g_capture->m_state->mutex);
      g_capture->m_state->lines.push_back(fmt::format("[{}] {}", level_word(level), message));
    }
  }
  auto sink = g_sink.load();
  if (!sink) {
    std::lock_guard early(g_early_mutex);
    sink = g_sink.load();  // opened meanwhile
    if (!sink) {
      if (g_early_open && g_early_lines.size() < early_lines_kept) {
        g_early_lines.push_back({spdlog::log_clock::now(), level, std::string(target), std::string(message)});
      }
      return;
    }
  }
  try {
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                                       spdlog::string_view_t(message.data(), message.size()));
    sink->log(msg);
    sink->flush();
  } catch (const std::exception&) {
    // A full disk or a vanished file must not take the shell down; the line is lost.
  }
}

Capture::Capture() : m_state(new State) {
  std::lock_guard lock(g_capture_mutex);
  m_outer = g_capture;
  g_capture = this;
}

Capture::~Capture() {
  {
    std::lock_guard lock(g_capture_mutex);
    g_capture = m_outer;
  }
  delete m_state;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(m_state->mutex);
  return m_state->lines;
}

bool Capture::contains(std::string_view line) const {
  const auto all = lines();
  return std::ranges::find(all, line) != all.end();
}

}  // namespace tavoro::log
