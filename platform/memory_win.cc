#include "platform/memory.h"

namespace tavoro::platform {

// The Windows heap hands blocks above its own limit (about 508 KiB on 64-bit) straight to the
// virtual memory manager and frees them back to it: nothing to set.
void return_large_blocks_when_freed() {}

}  // namespace tavoro::platform
