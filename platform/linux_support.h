// Helpers the Linux backends share; only platform/*_linux.cc include this.
#pragma once

#include <string_view>

#include "common/error.h"

namespace tavoro::platform::posix {

// Writes every byte to the descriptor, going on after interruptions; the error is the
// system's message.
Status write_all(int fd, std::string_view bytes);

}  // namespace tavoro::platform::posix
