// How the process's memory allocator gives memory back: set once at the start, before any
// thread of the program's own runs.
#pragma once

namespace tavoro::platform {

// Large blocks (128 KiB and more) go back to the system as soon as they are freed, in every
// thread. A till runs for months: without this, the C library on Linux raises its threshold for
// such blocks to the largest one freed so far, and later ones (a font file read whole, a
// snapshot's pages) stay in the threads' pools after they are freed, so the shell's memory
// creeps up with every font catalogue. Windows' heap already gives large blocks back.
void return_large_blocks_when_freed();

}  // namespace tavoro::platform
