#include "platform/memory.h"

#include <malloc.h>

namespace tavoro::platform {

void return_large_blocks_when_freed() {
  // A fixed threshold turns off glibc's rising one, and with it the rising trim threshold.
  constexpr int large_block = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, large_block);
  mallopt(M_TRIM_THRESHOLD, large_block);
}

}  // namespace tavoro::platform
