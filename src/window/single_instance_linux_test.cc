#include "window/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <future>

namespace tavoro::window {
namespace {

struct SingleInstanceTest : ::testing::Test {
  std::filesystem::path folder;
  void SetUp() override {
    char pattern[] = "/tmp/tavoro-instance-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = std::filesystem::path(pattern) / "runtime";
  }
  void TearDown() override { std::filesystem::remove_all(folder.parent_path()); }
};

TEST_F(SingleInstanceTest, a_second_claim_hands_over_to_the_first_which_is_told_of_it) {
  auto first = claim_instance(folder, "pos");
  ASSERT_TRUE(first) << first.error().text;
  auto* slot = std::get_if<InstanceSlot>(&*first);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(std::filesystem::status(folder / "pos.socket").permissions() & std::filesystem::perms::others_all,
            std::filesystem::perms::none);

  // The first instance answers on its own thread, as its event loop would.
  auto heard = std::async(std::launch::async, [slot] {
    pollfd waiting{slot->listen_fd(), POLLIN, 0};
    return poll(&waiting, 1, 5000) == 1 && slot->accept_hand_over();
  });
  auto second = claim_instance(folder, "pos");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(heard.get());

  // Another name is another instance.
  auto other = claim_instance(folder, "other");
  ASSERT_TRUE(other);
  EXPECT_TRUE(std::holds_alternative<InstanceSlot>(*other));
}

TEST_F(SingleInstanceTest, the_slot_is_free_again_when_the_first_instance_ends) {
  {
    auto first = claim_instance(folder, "pos");
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<InstanceSlot>(*first));
  }
  auto again = claim_instance(folder, "pos");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<InstanceSlot>(*again));
}

TEST_F(SingleInstanceTest, a_holder_that_never_answers_ends_the_wait_with_an_error) {
  auto first = claim_instance(folder, "pos");
  ASSERT_TRUE(first);
  auto second = claim_instance(folder, "pos", std::chrono::milliseconds(200));
  // Connections queue in the backlog but nobody answers them.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "another instance holds " + (folder / "pos.lock").string() + " but did not answer");
}

}  // namespace
}  // namespace tavoro::window
