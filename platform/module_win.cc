// Windows: LoadLibraryExW on the full path, its own folder searched for the DLLs it needs.
#include "platform/module.h"

#include <windows.h>

#include "platform/win_support.h"

namespace tavoro::platform {

Result<void*> module_symbol(const std::filesystem::path& path, const char* symbol) {
  HMODULE module = ::LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return fail("could not load " + path.string() + ": " + win::system_message(::GetLastError()));
  FARPROC address = ::GetProcAddress(module, symbol);
  if (address == nullptr) return fail("could not load " + path.string() + ": it has no " + symbol);
  return reinterpret_cast<void*>(address);
}

}  // namespace tavoro::platform
