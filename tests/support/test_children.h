// Children for the tests that need a process to stand in for the till server: one that
// sleeps half a minute and one that ends at once. Linux runs the system's sleep and true;
// Windows runs stand_in_python, which each such test copies beside its program.
// test_children_{system}.cc. Any thread.
#pragma once

#include "platform/process.h"

namespace tavoro::testing {

platform::ProcessOptions sleeping_child();
platform::ProcessOptions ending_child();

}  // namespace tavoro::testing
