// Finds the system's ICU with dlopen, newest major version first, and binds its versioned
// u_strToLower.
#include "platform/icu_linux.h"

#include <dlfcn.h>

#include <vector>

namespace tavoro::platform {
namespace {

// ICU has carried its major version alone in its symbol names since 49; the upper end leaves
// room for the versions to come (ICU 76 was released in 2024, one or two majors a year).
constexpr int oldest_icu = 50;
constexpr int newest_icu = 199;

// "76" for "libicuuc.so.76", "" when the name carries no version.
std::string version_of(const std::string& library) {
  const auto at = library.rfind(".so.");
  if (at == std::string::npos) return {};
  const std::string rest = library.substr(at + 4);
  return rest.substr(0, rest.find('.'));
}

}  // namespace

std::span<const std::string> icu_library_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (int version = newest_icu; version >= oldest_icu; --version) {
      all.push_back("libicuuc.so." + std::to_string(version));
    }
    return all;
  }();
  return names;
}

Result<IcuCaseMapping> load_icu_case_mapping(std::span<const std::string> library_names) {
  std::string refused;
  for (const std::string& library : library_names) {
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) continue;
    const std::string version = version_of(library);
    const std::string versioned = "u_strToLower_" + version;
    void* function = version.empty() ? nullptr : ::dlsym(handle, versioned.c_str());
    if (function == nullptr) function = ::dlsym(handle, "u_strToLower");
    if (function != nullptr) {
      return IcuCaseMapping{.library = library, .str_to_lower = reinterpret_cast<IcuStrToLower>(function)};
    }
    ::dlclose(handle);
    refused += (refused.empty() ? "" : ", ") + library + " (it has no " + versioned + ")";
  }
  const std::string looked_for = library_names.empty()         ? std::string("nothing")
                                 : library_names.size() == 1 ? library_names.front()
                                                             : library_names.back() + " to " + library_names.front();
  if (!refused.empty()) return fail("no usable ICU: " + refused);
  return fail("no ICU is installed (looked for " + looked_for + ", the package libicuN)");
}

const Result<IcuCaseMapping>& icu_case_mapping() {
  static const Result<IcuCaseMapping> mapping = load_icu_case_mapping(icu_library_names());
  return mapping;
}

}  // namespace tavoro::platform
