// Large blocks go back to the system when they are freed, also in a thread after a larger block
// was freed before (where the C library would otherwise keep them in the thread's pool).
#include "platform/memory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/process_info.h"

namespace tavoro::platform {
namespace {

long own_memory_kib() { return testing::anonymous_rss_kib(::getpid()); }

TEST(Memory, a_large_block_freed_in_a_thread_goes_back_to_the_system) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed blocks in its quarantine";
#endif
  return_large_blocks_when_freed();
  constexpr std::size_t mib = 1 << 20;
  // Freeing a 4 MiB block is what raised the C library's threshold to 4 MiB.
  char* earlier = static_cast<char*>(std::malloc(4 * mib));
  ASSERT_NE(earlier, nullptr);
  std::memset(earlier, 1, 4 * mib);
  std::free(earlier);

  long held = 0, after = 0;
  std::thread([&] {
    char* block = static_cast<char*>(std::malloc(3 * mib));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, 3 * mib);
    held = own_memory_kib();
    std::free(block);
    after = own_memory_kib();
  }).join();
  EXPECT_GT(held - after, 2 * 1024) << "KiB given back after freeing 3 MiB: " << held - after;
}

}  // namespace
}  // namespace tavoro::platform
