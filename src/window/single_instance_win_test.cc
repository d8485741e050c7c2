// The single-instance slot on Windows: a named mutex and a named pipe under the given folder's
// names, the pipe's event standing in for the event loop.
#include "window/single_instance.h"

#include <windows.h>

#include <future>

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace tavoro::window {
namespace {

using tavoro::testing::TempFolder;

HANDLE listen_event(const InstanceSlot& slot) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(slot.listen_fd()));
}

TEST(WindowsSingleInstance, a_second_claim_hands_over_to_the_first_which_is_told_of_it) {
  TempFolder temp;
  const auto folder = temp / "runtime";
  auto first = claim_instance(folder, "pos");
  ASSERT_TRUE(first) << first.error().text;
  auto* slot = std::get_if<InstanceSlot>(&*first);
  ASSERT_NE(slot, nullptr);

  // The first instance answers on its own thread, as its event loop would.
  auto heard = std::async(std::launch::async, [slot] {
    return ::WaitForSingleObject(listen_event(*slot), 5000) == WAIT_OBJECT_0 && slot->accept_hand_over();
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

TEST(WindowsSingleInstance, the_slot_is_free_again_when_the_first_instance_ends) {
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

TEST(WindowsSingleInstance, a_holder_that_never_answers_ends_the_wait_with_an_error) {
  TempFolder temp;
  auto first = claim_instance(temp.path(), "pos");
  ASSERT_TRUE(first);
  auto second = claim_instance(temp.path(), "pos", std::chrono::milliseconds(200));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "another instance holds " + (temp / "pos.lock").string() + " but did not answer");
}

}  // namespace
}  // namespace tavoro::window
