// Helpers the Linux backends share; only platform/*_linux.cc include this.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tavoro::platform::posix {

// Writes every byte to the descriptor, going on after interruptions; the error is the
// system's message.
Status write_all(int fd, std::string_view bytes);

// The descriptor for the same open file numbered `lowest` or above, close-on-exec: `fd`
// itself when it is already, otherwise a copy, and `fd` is closed. -1 with errno set when no
// copy could be made; `fd` is closed then too.
int move_above(int fd, int lowest);

}  // namespace tavoro::platform::posix
