// The single-instance slot: a second claim hands over to the first, the slot frees with its
// holder, and a holder that never answers ends the wait. How a first instance notices a
// hand-over is the system's (single_instance_{linux,win}_test.cc).
#include "window/single_instance.h"

#include <gtest/gtest.h>

#include <future>

#include "tests/support/temp_folder.h"

namespace tavoro::window {

// Whether a hand-over reaches the slot within `limit`, as the event loop would notice it.
bool hand_over_arrives(const InstanceSlot& slot, std::chrono::milliseconds limit);

namespace {

using tavoro::testing::TempFolder;

TEST(SingleInstance, a_second_claim_hands_over_to_the_first_which_is_told_of_it) {
  TempFolder temp;
  const auto folder = temp / "runtime";
  auto first = claim_instance(folder, "pos");
  ASSERT_TRUE(first) << first.error().text;
  auto* slot = std::get_if<InstanceSlot>(&*first);
  ASSERT_NE(slot, nullptr);

  // The first instance answers on its own thread, as its event loop would.
  auto heard = std::async(std::launch::async, [slot] {
    return hand_over_arrives(*slot, std::chrono::seconds(5)) && slot->accept_hand_over();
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

TEST(SingleInstance, the_slot_is_free_again_when_the_first_instance_ends) {
  TempFolder temp;
  {
    auto first = claim_instance(temp.path(), "pos");
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<InstanceSlot>(*first));
  }
  auto again = claim_instance(temp.path(), "pos");
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::holds_alternative<InstanceSlot>(*again));
}

TEST(SingleInstance, a_holder_that_never_answers_ends_the_wait_with_an_error) {
  TempFolder temp;
  auto first = claim_instance(temp.path(), "pos");
  ASSERT_TRUE(first);
  // The hand-over is asked for, but nobody answers it.
  auto second = claim_instance(temp.path(), "pos", std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "another instance holds " + (temp / "pos.lock").string() + " but did not answer");
}

}  // namespace
}  // namespace tavoro::window
