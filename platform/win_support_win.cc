// Windows: MultiByteToWideChar/WideCharToMultiByte, FormatMessageW and WSAStartup.
#include "platform/win_support.h"

#include <winsock2.h>
#include <windows.h>
#include <sddl.h>

#include <mutex>

#include <fmt/format.h>

namespace tavoro::platform::win {

std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // With an explicit length no terminator is counted, so nothing must be dropped; the first call
  // measures UTF-16 units and the second fills them. Empty input returns early since a zero length
  // makes the call fail.
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
  return wide;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
  return utf8;
}

std::string system_message(unsigned long code) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, hence the pointer-to-pointer
  // cast and LocalFree; IGNORE_INSERTS leaves %1-style placeholders unexpanded since no arguments
  // are given.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length > 0 && buffer != nullptr) text.assign(buffer, length);
  if (buffer != nullptr) ::LocalFree(buffer);
  // Trailing CR, LF, spaces and full stops are stripped: "The system cannot find the file
  // specified.\r\n" loses its last three characters.
  while (!text.empty() &&
         (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
    text.pop_back();
  }
  // A code with no system text, such as 1234, gives "error 0x4d2".
  if (text.empty()) return fmt::format("error 0x{:x}", code);
  return to_utf8(text);
}

std::unexpected<Error> fail_last_error(std::string_view context) { return fail_code(context, ::GetLastError()); }

std::unexpected<Error> fail_code(std::string_view context, unsigned long code) {
  return fail(std::string(context) + ": " + system_message(code));
}

std::string display(const std::filesystem::path& path) { return to_utf8(path.native()); }

Status winsock_ready() {
  static std::once_flag once;
  static int result = 0;
  // call_once runs WSAStartup once even when threads race; its result is kept, so a failed
  // start-up is reported by every later call without retrying.
  std::call_once(once, [] {
    WSADATA data{};
    result = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (result != 0) return fail(system_message(static_cast<unsigned long>(result)));
  return {};
}

void LocalFree::operator()(void* memory) const { ::LocalFree(memory); }

Result<std::string> process_user(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return fail(system_message(::GetLastError()));
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  const BOOL read = ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
  // The error is read before CloseHandle can overwrite it.
  const DWORD error = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return fail(system_message(error));
  // The SID pointer points inside buffer, so its GetLengthSid bytes are copied out before buffer
  // is freed.
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

Result<std::wstring> process_user_text(void* process) {
  auto user = process_user(process);
  if (!user) return std::unexpected(user.error());
  wchar_t* text = nullptr;
  // The stored bytes serve as the PSID; the system allocates the text, which is freed with
  // LocalFree once copied.
  if (!::ConvertSidToStringSidW(user->data(), &text)) return fail(system_message(::GetLastError()));
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

Result<SecurityDescriptor> owner_only_descriptor() {
  auto user = process_user_text(::GetCurrentProcess());
  if (!user) return fail("could not read this user's identity: " + user.error().text);
  // P: protected, nothing inherited from the folder; one entry: full access for the user.
  const std::wstring sddl = L"D:P(A;;FA;;;" + *user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The system allocates the descriptor; SecurityDescriptor frees it through the LocalFree
  // deleter.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail_last_error("could not build the owner-only access list");
  }
  return SecurityDescriptor(descriptor);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime read it back unchanged.
void append_argument(std::wstring& line, std::wstring_view argument) {
  if (!line.empty()) line += L' ';
  // Arguments without space, tab, newline, vertical tab or quote are appended bare; an empty one
  // is quoted as "" so it is not lost.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // before the closing quote
  line += L'"';
}

}  // namespace tavoro::platform::win
