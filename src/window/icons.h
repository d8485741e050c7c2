// The window icons compiled into the program (config/icons), found by their key: "16x16.rgba"
// (the default window icon, 16 x 16 RGBA), "32x32.png" (the tray's). Constant data; any thread.
#pragma once

#include <span>
#include <string_view>

#include "pages/embedded_file.h"

namespace tavoro::window {

// Generated from the icons by the build (embedded_icons.cc).
std::span<const EmbeddedFile> embedded_icons();

// The icon's bytes; empty when no icon has this key.
inline std::string_view icon_bytes(std::string_view key) {
  for (const auto& file : embedded_icons()) {
    if (file.key == key) return {reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()};
  }
  return {};
}

}  // namespace tavoro::window
