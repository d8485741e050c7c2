// The launcher at the top of the Windows installation (tavoro_pos_desktop.exe beside the version
// folders): starts the version in use, which the installer records in HKCU\Software\Tavoro POS
// (value Current), with the launcher's own arguments, and ends. The Start menu entry, the start at
// login and a shop's own pins name the launcher, so an update never leaves them on an old version.
// While an installer writes the version in use again, it starts that version's old copy.
// Exit code 0: the program was started; 2: no version is recorded; 3: it could not be started.
#include <windows.h>

#include <string>
#include <string_view>

namespace {

std::wstring version_in_use() {
  wchar_t value[128] = {};
  DWORD size = sizeof(value);
  if (::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Tavoro POS", L"Current", RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  const std::wstring_view version(value);
  // A folder name of this installation, never a path.
  if (version.empty() || version == L"." || version == L".." || version.find_first_of(L"\\/:") != version.npos) {
    return {};
  }
  return std::wstring(version);
}

std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  return path.substr(0, path.find_last_of(L'\\'));
}

bool exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The version's folder, or its old copy while an installer writes that version again: the
// installer moves the copy in use aside to .old-<version> first and marks the new one .complete
// last, and the next installer puts the old copy back when the new one was never finished.
std::wstring folder_in_use(const std::wstring& root, const std::wstring& version) {
  const std::wstring folder = root + L"\\" + version;
  if (exists(folder + L"\\.complete")) return folder;
  const std::wstring old_copy = root + L"\\.old-" + version;
  if (exists(old_copy + L"\\.complete")) return old_copy;
  return folder;
}

// The command line after the launcher's own name, exactly as it was given.
std::wstring_view own_arguments() {
  const wchar_t* line = ::GetCommandLineW();
  bool quoted = false;
  for (; *line != L'\0'; ++line) {
    if (*line == L'"') {
      quoted = !quoted;
    } else if (!quoted && (*line == L' ' || *line == L'\t')) {
      break;
    }
  }
  while (*line == L' ' || *line == L'\t') ++line;
  return line;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int show) {
  const std::wstring version = version_in_use();
  const std::wstring root = own_folder();
  if (version.empty() || root.empty()) return 2;
  const std::wstring folder = folder_in_use(root, version);
  const std::wstring program = folder + L"\\tavoro_pos_desktop.exe";
  std::wstring command = L"\"" + program + L"\"";
  if (const auto arguments = own_arguments(); !arguments.empty()) command.append(L" ").append(arguments);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = static_cast<WORD>(show);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
    return 3;
  }
  // The user started the launcher, so the program may bring its window forward.
  ::AllowSetForegroundWindow(process.dwProcessId);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return 0;
}
