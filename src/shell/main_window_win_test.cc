// Windows children for the main window's tests: platform_test_child, copied beside the test.
#include <windows.h>

#include "platform/paths.h"
#include "platform/process.h"

namespace tavoro::shell {

platform::ProcessOptions sleeping_child() {
  platform::ProcessOptions options;
  options.program = platform::executable_folder().value() / L"platform_test_child.exe";
  options.arguments = {"sleep", "30000"};
  return options;
}

bool process_exists(int id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return false;
  const bool running = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return running;
}

}  // namespace tavoro::shell
