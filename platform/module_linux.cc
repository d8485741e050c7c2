// Linux: dlopen, binding every symbol at once so that a missing one fails here and not later.
#include "platform/module.h"

#include <dlfcn.h>

namespace tavoro::platform {

Result<void*> module_symbol(const std::filesystem::path& path, const char* symbol) {
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* message = ::dlerror();
    return fail("could not load " + path.string() + ": " + (message != nullptr ? message : "unknown error"));
  }
  ::dlerror();
  void* address = ::dlsym(module, symbol);
  if (address == nullptr) return fail("could not load " + path.string() + ": it has no " + symbol);
  return address;
}

}  // namespace tavoro::platform
