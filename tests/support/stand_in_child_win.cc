// A small Windows program for the process and job tests: runs the commands of its command
// line in order. When its first argument is no command (as when it stands in for the till
// server's python.exe), it runs the commands of the file tavoro-commands.txt in its working
// folder instead, one word per line.
//   argv                prints its own command-line arguments, one per line
//   env                 prints the whole environment, one NAME=VALUE per line
//   cwd                 prints the current folder
//   args                prints the remaining arguments, one per line, and stops
//   out N / err N       writes N bytes to standard output / standard error
//   sleep MS            waits
//   child FILE          starts a copy of itself that sleeps a minute and writes its id to FILE
//   exit CODE           ends with the code (decimal or 0x hexadecimal)
//   if-arg WORD         goes on only when WORD is one of its own arguments, else ends with 0
//                       (a stand-in python.exe that serves but does not migrate: if-arg daphne)
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <fstream>
#include <set>
#include <string>
#include <vector>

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

std::wstring wide(const std::string& text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
  return out;
}

const std::set<std::wstring> known{L"argv", L"env",   L"cwd",   L"args", L"out",
                                   L"err",  L"sleep", L"child", L"exit", L"if-arg"};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  std::vector<std::wstring> words(argv, argv + argc);
  if (argc > 1 && !known.contains(words[1])) {
    words.resize(1);
    std::ifstream file("tavoro-commands.txt");
    for (std::string line; std::getline(file, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      words.push_back(wide(line));
    }
  }
  argc = static_cast<int>(words.size());
  for (int i = 1; i < argc; ++i) {
    const std::wstring command = words[i];
    const wchar_t* value = i + 1 < argc ? words[i + 1].c_str() : L"0";
    if (command == L"argv") {
      for (int own = 1; argv[own] != nullptr; ++own) write_all(out, utf8(argv[own]) + "\n");
    } else if (command == L"env") {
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
      for (++i; i < argc; ++i) write_all(out, utf8(words[i].c_str()) + "\n");
    } else if (command == L"out" || command == L"err") {
      write_all(command == L"out" ? out : err,
                std::string(std::wcstoul(value, nullptr, 10), command[0] == L'o' ? 'o' : 'e'));
      ++i;
    } else if (command == L"sleep") {
      ::Sleep(static_cast<DWORD>(std::wcstoul(value, nullptr, 10)));
      ++i;
    } else if (command == L"exit") {
      return static_cast<int>(std::wcstoul(value, nullptr, 0));
    } else if (command == L"if-arg") {
      bool given = false;
      for (int own = 1; argv[own] != nullptr; ++own) given = given || value == std::wstring(argv[own]);
      if (!given) return 0;
      ++i;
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
