// Windows: ShellExecuteExW, as Explorer starts a program or opens a file, with its error
// reports turned into values (SEE_MASK_FLAG_NO_UI: never a dialog box).
#include "platform/detached.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/file.h"
#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

// The parameter text the program's C runtime splits back into the arguments.
std::wstring parameter_text(const std::vector<std::string>& arguments) {
  std::wstring line;
  for (const auto& argument : arguments) win::append_argument(line, win::to_wide(argument));
  return line;
}

Status shell_execute(const std::filesystem::path& file, const std::wstring& parameters) {
  // The shell's own COM objects may be needed for the file's type; a thread that runs COM
  // in another mode already serves.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = L"open";
  info.lpFile = file.c_str();
  info.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
  info.nShow = SW_SHOWNORMAL;
  const BOOL started = ::ShellExecuteExW(&info);
  const DWORD error = ::GetLastError();
  if (SUCCEEDED(com)) ::CoUninitialize();
  if (!started) return fail(win::system_message(error));
  return {};
}

}  // namespace

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  return shell_execute(program, parameter_text(arguments));
}

Status start_installer(const std::filesystem::path& installer, const std::vector<std::string>& arguments) {
  std::error_code ec;
  const auto status = std::filesystem::status(installer, ec);
  if (ec) return fail(ec.message());
  if (std::filesystem::is_regular_file(status) && is_runnable(installer)) return start_detached(installer, arguments);
  return shell_execute(installer, {});
}

}  // namespace tavoro::platform
