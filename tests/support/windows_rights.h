// Windows only: who may open a file, for the tests of owner-only files. Any thread.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <string>

#include "platform/win_support.h"

namespace tavoro::testing {

// The current user's security identifier as text ("S-1-5-21-...").
inline std::wstring this_user_sid() {
  return tavoro::platform::win::process_user_text(::GetCurrentProcess()).value_or(L"");
}

// Whether no one but this user (and the system itself, which wine always lists) may open the
// file: every allowing entry of its DACL names one of them.
inline bool owner_only(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const std::wstring user = this_user_sid();
  bool only = dacl != nullptr;
  for (DWORD i = 0; only && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ::GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(&ace->SidStart, &text);
    const std::wstring sid(text);
    ::LocalFree(text);
    only = ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || sid == user || sid == L"S-1-5-18";
  }
  ::LocalFree(descriptor);
  return only;
}

}  // namespace tavoro::testing
