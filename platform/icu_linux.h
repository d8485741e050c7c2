// ICU's case mapping from whichever ICU this Linux system has. ICU gives its C functions its
// major version as a suffix (u_strToLower_72 in ICU 72, u_strToLower_76 in ICU 76), so a
// program linked against one ICU starts only where that very version is installed. The shell
// opens the system's libicuuc.so.N at run time instead, newest first, and binds the one
// function it calls by that version's name. Any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"

namespace tavoro::platform {

// u_strToLower (unicode/ustring.h): UTF-16 in and out, ICU's UErrorCode as an int.
using IcuStrToLower = std::int32_t (*)(char16_t* dest, std::int32_t dest_capacity, const char16_t* src,
                                       std::int32_t src_length, const char* locale, int* error_code);

struct IcuCaseMapping {
  std::string library;  // the library opened, "libicuuc.so.76"
  IcuStrToLower str_to_lower = nullptr;
};

// libicuuc.so.N for every ICU major version the shell can use, newest first.
std::span<const std::string> icu_library_names();

// The first of the libraries that opens and has u_strToLower under its version's name (the
// number after ".so."), or under the plain name where ICU was built without renaming;
// otherwise why none is usable. The library stays loaded.
Result<IcuCaseMapping> load_icu_case_mapping(std::span<const std::string> library_names);

// The system's ICU (load_icu_case_mapping over icu_library_names), loaded on first use, once
// per process.
const Result<IcuCaseMapping>& icu_case_mapping();

}  // namespace tavoro::platform
