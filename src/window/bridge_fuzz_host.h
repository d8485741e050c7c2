// For the bridge's fuzz targets: a bridge over a fake window, serving a page of the shell's own
// origin (granted every command of the table) that listens to the event "sale", so that events
// are delivered. Made afresh for every input, so nothing piles up across a long run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/fake_window_shell.h"
#include "window/bridge.h"
#include "window/local_pages.h"

namespace tavoro::window {

struct BridgeFuzzHost final : BridgeHost {
  BridgeFuzzHost() { bridge.dispatch(context(), "event_listen", R"({"event":"sale"})", [](Result<Json>) {}); }

  Window* find_window(std::string_view label) override { return label == "main" ? &main : nullptr; }
  Status open_url(std::string_view) override { return {}; }
  Status reveal_item(std::string_view) override { return {}; }
  // No till runs: only the shell's own pages are granted.
  std::optional<std::uint16_t> granted_till_port() override { return std::nullopt; }
  CallContext context() { return CallContext{&main, std::string(local_page_origin)}; }

  FakeWindow main{"main"};
  Bridge bridge{std::make_shared<CommandTable>(), *this};
};

}  // namespace tavoro::window
