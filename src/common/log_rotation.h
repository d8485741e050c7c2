// The shell log's bound: before a line that would take shell.log past its size, the file is
// moved down five rotations like the server logs (shell.log.1, the newest, to shell.log.5), so
// nothing a peer makes the shell log can fill the disk. log.h's open_shell_log uses these
// figures; tests open the log with a smaller size.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tavoro::log {

inline constexpr std::uintmax_t shell_log_bytes = 10 * 1024 * 1024;
inline constexpr int shell_log_rotations = 5;

// open_shell_log (log.h) with another size for each file.
void open_shell_log(const std::filesystem::path& logs_folder, std::uintmax_t file_bytes);

}  // namespace tavoro::log
