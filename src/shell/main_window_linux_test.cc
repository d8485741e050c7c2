// Linux: whether a process is still there, for the main window's and the till session's tests.
#include <signal.h>

namespace tavoro::shell {

bool process_exists(int id) { return ::kill(id, 0) == 0; }

}  // namespace tavoro::shell
