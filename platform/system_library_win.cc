// Windows: the DLLs come from the system folder. Once one is loaded from there, the delay-load
// helper finds it by its name among the loaded modules and binds the functions to it.
#include "platform/system_library.h"

#include <windows.h>

#include <string>

#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

Status load_from_system_folder(const wchar_t* name, std::string_view comes_with) {
  if (::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32) != nullptr) return {};
  const auto failure = win::fail_last_error("could not load " + win::to_utf8(name) + " from the system folder");
  return fail(failure.error().text + " (it comes with " + std::string(comes_with) + ")");
}

}  // namespace

Status sqlite_library() {
  static const Status loaded = load_from_system_folder(L"winsqlite3.dll", "Windows 10 and later");
  return loaded;
}

Status icu_library() {
  static const Status loaded = load_from_system_folder(L"icu.dll", "Windows 10 version 1903 and later");
  return loaded;
}

}  // namespace tavoro::platform
