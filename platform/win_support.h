// Windows only: UTF-8 and UTF-16 conversion, the system's error messages, Winsock start-up
// and the owner-only security descriptor, shared by the *_win.cc backends. Any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavoro::platform::win {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// Adds one argument to a command line, quoted so that CommandLineToArgvW and the C runtime
// read it back unchanged.
void append_argument(std::wstring& line, std::wstring_view argument);

// The system's text for a Win32 or Winsock error code, without its final full stop
// ("The system cannot find the file specified"); "error 0x{code}" when it has none.
std::string system_message(unsigned long code);

// "{context}: {system message}" for GetLastError() (or the given code).
std::unexpected<Error> fail_last_error(std::string_view context);
std::unexpected<Error> fail_code(std::string_view context, unsigned long code);

// A path as the system displays it, in UTF-8 (for messages and log lines).
std::string display(const std::filesystem::path& path);

// Starts Winsock 2.2 once for the process; the error is the system's message.
Status winsock_ready();

// The security identifier (SID) of the user the process (a HANDLE) runs as, as its bytes;
// the error is the system's message.
Result<std::string> process_user(void* process);

// The user the process runs as, as SID text ("S-1-5-21-..."); the error is the system's message.
Result<std::wstring> process_user_text(void* process);

// A security descriptor whose protected DACL grants full access to the current user alone
// (the Windows form of mode 0600), for SECURITY_ATTRIBUTES::lpSecurityDescriptor.
struct LocalFree {
  void operator()(void* memory) const;
};
using SecurityDescriptor = std::unique_ptr<void, LocalFree>;
Result<SecurityDescriptor> owner_only_descriptor();

}  // namespace tavoro::platform::win
