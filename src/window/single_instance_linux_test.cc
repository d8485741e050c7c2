// The single-instance slot on Linux: a socket the event loop polls, the user's alone.
#include "window/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>

#include "tests/support/temp_folder.h"

namespace tavoro::window {

bool hand_over_arrives(const InstanceSlot& slot, std::chrono::milliseconds limit) {
  pollfd waiting{slot.listen_fd(), POLLIN, 0};
  return poll(&waiting, 1, static_cast<int>(limit.count())) == 1;
}

namespace {

TEST(SingleInstanceOnLinux, the_hand_over_socket_is_the_users_alone) {
  tavoro::testing::TempFolder temp;
  const auto folder = temp / "runtime";
  auto first = claim_instance(folder, "pos");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(std::filesystem::status(folder / "pos.socket").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);
}

}  // namespace
}  // namespace tavoro::window
