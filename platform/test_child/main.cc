// A small Windows program for the process and job tests: runs the commands of its command
// line in order.
//   env                 prints the whole environment, one NAME=VALUE per line
//   cwd                 prints the current folder
//   args                prints the remaining arguments, one per line, and stops
//   out N / err N       writes N bytes to standard output / standard error
//   sleep MS            waits
//   child FILE          starts a copy of itself that sleeps a minute and writes its id to FILE
//   exit CODE           ends with the code (decimal or 0x hexadecimal)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void write_all(HANDLE handle, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) return;
    done += written;
  }
}

std::string utf8(const wchar_t* text) {
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
  out.pop_back();
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  for (int i = 1; i < argc; ++i) {
    const std::wstring command = argv[i];
    const wchar_t* value = i + 1 < argc ? argv[i + 1] : L"0";
    if (command == L"env") {
      wchar_t* block = ::GetEnvironmentStringsW();
      for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        if (entry[0] != L'=') write_all(out, utf8(entry) + "\n");
      }
      ::FreeEnvironmentStringsW(block);
    } else if (command == L"cwd") {
      wchar_t folder[MAX_PATH];
      ::GetCurrentDirectoryW(MAX_PATH, folder);
      write_all(out, utf8(folder) + "\n");
    } else if (command == L"args") {
      for (++i; i < argc; ++i) write_all(out, utf8(argv[i]) + "\n");
    } else if (command == L"out" || command == L"err") {
      write_all(command == L"out" ? out : err, std::string(std::wcstoul(value, nullptr, 10), command[0] == L'o' ? 'o' : 'e'));
      ++i;
    } else if (command == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstoul(value, nullptr, 10)));
      ++i;
    } else if (command == L"exit") {
      return static_cast<int>(std::wcstoul(value, nullptr, 0));
    } else if (command == L"child") {
      wchar_t self[MAX_PATH];
      ::GetModuleFileNameW(nullptr, self, MAX_PATH);
      std::wstring line = L"child sleep 60000";
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION created{};
      if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                            &created)) {
        return 3;
      }
      const HANDLE file = ::CreateFileW(value, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      write_all(file, std::to_string(created.dwProcessId));
      ::CloseHandle(file);
      ::CloseHandle(created.hThread);
      ::CloseHandle(created.hProcess);
      ++i;
    }
  }
  return 0;
}
