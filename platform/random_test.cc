/*
 * Checks that secure_random_bytes returns exactly the size asked for, and that two draws differ
 * and are not all zero.
 */
#include "platform/random.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace tavoro::platform {
namespace {

TEST(SecureRandom, gives_the_count_asked_for_and_differs_between_calls) {
  // On Windows, 3 << 20 bytes need three calls, since each call there is capped at 1 << 20.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{32}, std::size_t{3 << 20}}) {
    auto bytes = secure_random_bytes(count);
    ASSERT_TRUE(bytes) << bytes.error().text;
    EXPECT_EQ(bytes->size(), count);
  }
  auto first = secure_random_bytes(32);
  auto second = secure_random_bytes(32);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(std::ranges::all_of(*first, [](std::uint8_t byte) { return byte == 0; }));
}

}  // namespace
}  // namespace tavoro::platform
