// Windows: whether a process is still there, for the main window's and the till session's tests.
#include "tests/support/windows_processes.h"

namespace tavoro::shell {

bool process_exists(int id) { return testing::process_running(id); }

}  // namespace tavoro::shell
