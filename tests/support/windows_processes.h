// Windows only: whether a process the test knows by its id still runs. Any thread.
#pragma once

#include <windows.h>

namespace tavoro::testing {

inline bool process_running(int id) {
  const HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) return false;
  const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  ::CloseHandle(process);
  return alive;
}

}  // namespace tavoro::testing
