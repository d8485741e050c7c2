// The shell log: logs/shell.log in the data folder, appended, one line per message
// ("HH:MM:SS [LEVEL] message", UTC, LF), information level and above. Any thread may log;
// each line is written whole under the writer's one lock. Every call names the target of
// the module that logs; the line does not show it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace tavoro::log {

enum class Level { error, warn, info, debug };

namespace target {
inline constexpr std::string_view shell = "tavoro_pos_desktop_lib";
inline constexpr std::string_view backend = "tavoro_pos_desktop_lib::backend";
inline constexpr std::string_view health = "tavoro_pos_desktop_lib::health";
inline constexpr std::string_view backup = "tavoro_pos_desktop_lib::backup";
inline constexpr std::string_view manifest = "tavoro_pos_desktop_lib::manifest";
inline constexpr std::string_view update = "tavoro_pos_desktop_lib::update";
inline constexpr std::string_view fonts = "tavoro_pos_desktop_lib::fonts";
inline constexpr std::string_view window = "tavoro_pos_desktop_lib::window";
}  // namespace target

// Opens (creating when missing) shell.log in the logs folder for appending; the folder is
// created first. When the file cannot be opened the shell runs without a log, silently.
// Lines logged before the first open are written first, with their own times.
void open_shell_log(const std::filesystem::path& logs_folder);

// Closes the log; later messages are discarded (except by a Capture).
void close_shell_log();

void write(Level level, std::string_view target, std::string_view message);

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  write(Level::debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// For tests: while alive, every message that passes the level filter is also kept in memory
// as "[LEVEL] message" (the file line without its time). Captures nest; the newest collects.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  bool contains(std::string_view line) const;

 private:
  friend void write(Level, std::string_view, std::string_view);
  struct State;
  State* m_state;
  Capture* m_outer;
};

}  // namespace tavoro::log
