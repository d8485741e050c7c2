// A stand-in installer for the Windows installer-start test: writes its arguments, one per
// line in UTF-8, to "record" beside itself, then creates "done" there.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

int wmain(int argc, wchar_t** argv) {
  wchar_t own_path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, own_path, MAX_PATH);
  const std::filesystem::path folder = std::filesystem::path(std::wstring(own_path, length)).parent_path();
  std::string record;
  for (int i = 1; i < argc; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string argument(static_cast<std::size_t>(size), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, argument.data(), size, nullptr, nullptr);
    argument.pop_back();
    record += argument + "\n";
  }
  std::ofstream(folder / "record", std::ios::binary) << record;
  std::ofstream(folder / "done", std::ios::binary) << "";
  return 0;
}
