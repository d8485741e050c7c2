// Fuzz target: what a later start (or anything else of this user) sends on the single-instance
// socket. The running instance never crashes, and it answers exactly when the first bytes are
// the hand-over request "show\n".
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "tests/support/temp_folder.h"
#include "window/single_instance.h"

namespace {

struct Slot {
  tavoro::testing::TempFolder folder;
  std::optional<tavoro::window::InstanceSlot> slot;
  Slot() {
    auto claimed = tavoro::window::claim_instance(folder.path(), "fuzz");
    if (claimed && std::holds_alternative<tavoro::window::InstanceSlot>(*claimed)) {
      slot.emplace(std::move(std::get<tavoro::window::InstanceSlot>(*claimed)));
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Slot holder;
  if (!holder.slot) __builtin_trap();
  // The socket's buffer takes a short message whole; the instance reads only its first bytes.
  const std::string_view message(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 256));
  // Nothing sent is refused at the read time-out, a second later: not worth the fuzzer's time.
  if (message.empty()) return 0;
  auto connection =
      tavoro::platform::InstanceConnection::connect(holder.folder.path() / "fuzz.socket", std::chrono::seconds(1));
  if (!connection) return 0;
  if (!connection->write(message)) return 0;
  const bool accepted = holder.slot->accept_hand_over();
  if (accepted != message.starts_with("show\n")) __builtin_trap();
  char answer[8] = {};
  const auto got = connection->read(answer);
  if (accepted && (!got || std::string_view(answer, *got) != "ok\n")) __builtin_trap();
  return 0;
}
