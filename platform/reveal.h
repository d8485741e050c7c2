// The rules for an item a page asks the file manager to reveal: which paths may be shown at
// all, and the folder opened when the file manager cannot select the item. A page chooses the
// path, so the text is checked before anything reaches the system, and the fallback only ever
// opens a folder, never the item or a file posing as its folder. Same code on every system
// (reveal.cc); the text rules of both systems are available everywhere so that each is tested on
// both. Any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::platform {

enum class PathStyle { posix, windows };

#ifdef _WIN32
inline constexpr PathStyle own_path_style = PathStyle::windows;
#else
inline constexpr PathStyle own_path_style = PathStyle::posix;
#endif

// Whether the file manager may be asked to show `path` (UTF-8) at all. Both systems: an
// absolute path without control characters. Windows besides: a drive path ("C:\..." or
// "C:/...") without quotes, streams ("file:name") or device names ("NUL", "COM1.txt"); shares
// ("\\host\share") and device paths ("\\?\...", "\\.\...") are refused, since Explorer would
// connect to the host and send the user's credentials. Errors, exactly: "the path must be
// absolute", "the path must not hold control characters", "the path must not hold a quote",
// "network and device paths are not shown", "the path must not name a stream", "the path names
// no item".
Status check_reveal_path(std::string_view path, PathStyle style);

// The folder that holds `path` (UTF-8), when it is a folder on this system now; otherwise the
// error "{folder} is not a folder".
Result<std::string> folder_to_reveal(std::string_view path);

}  // namespace tavoro::platform
