// The Windows font folders from the environment, and file names that are not valid UTF-16.
#include "fonts/catalogue.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "tests/support/font_scan_fixture.h"

namespace tavoro::fonts {
namespace {

using namespace test;

// Sets (or, with nullptr, removes) a variable of the process and puts the old value back.
class Environment {
 public:
  // The old value is read before anything is changed, so the destructor can tell an unset variable
  // from one set to an empty string.
  Environment(const wchar_t* name, const wchar_t* value) : m_name(name) {
    // 32768 wide characters holds the longest value Windows allows for an environment variable, so
    // a single call is enough.
    std::wstring old(32768, L'\0');
    ::SetLastError(ERROR_SUCCESS);
    // The error is cleared first because a length of 0 means either an unset variable or an empty
    // value, and only the last error tells them apart.
    const DWORD length = ::GetEnvironmentVariableW(name, old.data(), static_cast<DWORD>(old.size()));
    // A length of 0 with any error other than ERROR_ENVVAR_NOT_FOUND is kept as an empty value, so
    // m_old holds "" rather than nothing.
    if (length > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
      old.resize(length);
      m_old = std::move(old);
    }
    ::SetEnvironmentVariableW(name, value);
  }
  // When m_old is empty, nullptr removes the variable again, as it was before construction.
  ~Environment() { ::SetEnvironmentVariableW(m_name, m_old ? m_old->c_str() : nullptr); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const wchar_t* m_name;
  std::optional<std::wstring> m_old;
};

TEST(FontDirs, lists_the_per_user_folder_before_the_windows_fonts_folder) {
  struct Case {
    const char* what;
    const wchar_t* local_app_data;
    const wchar_t* windir;
    const wchar_t* system_root;
    std::vector<fs::path> expected;
  };
  // The cases trace the order of folders: LOCALAPPDATA adds the per-user folder first; WINDIR is
  // preferred over SystemRoot; with neither set, C:\Windows is used; an empty WINDIR is kept as it
  // is and gives the relative path "Fonts".
  const Case cases[] = {
      {"all set",
       L"C:\\Users\\till\\AppData\\Local",
       L"D:\\Win",
       L"E:\\Root",
       {L"C:\\Users\\till\\AppData\\Local\\Microsoft\\Windows\\Fonts", L"D:\\Win\\Fonts"}},
      {"no LOCALAPPDATA", nullptr, L"D:\\Win", L"E:\\Root", {L"D:\\Win\\Fonts"}},
      {"no WINDIR", L"C:\\Local", nullptr, L"E:\\Root", {L"C:\\Local\\Microsoft\\Windows\\Fonts", L"E:\\Root\\Fonts"}},
      {"neither WINDIR nor SystemRoot", nullptr, nullptr, nullptr, {L"C:\\Windows\\Fonts"}},
      {"an empty WINDIR is used as it is", nullptr, L"", L"E:\\Root", {L"Fonts"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The three objects restore their variables at the end of each iteration, in reverse order, so
    // no case sees another case's values.
    const Environment local(L"LOCALAPPDATA", c.local_app_data);
    const Environment windir(L"WINDIR", c.windir);
    const Environment root(L"SystemRoot", c.system_root);
    EXPECT_EQ(font_dirs(), c.expected);
  }
}

TEST_F(Scan, skips_files_whose_names_are_not_valid_utf16) {
  put(user() / "a.ttf", plain_weighing(100));
  // 0xD800 is a high surrogate that no low surrogate follows, so the name is not valid UTF-16.
  const fs::path unpaired = user() / std::wstring{L'b', wchar_t(0xD800), L'.', L't', L't', L'f'};
  write_bytes(unpaired, plain_weighing(200));
  if (!fs::exists(unpaired)) GTEST_SKIP() << "this file system cannot hold a name with an unpaired surrogate";
  // Only the face weighing 100 may appear; the file named with the lone surrogate, weighing 200,
  // must be passed over by the scan.
  EXPECT_EQ(weights_of(scan()), std::vector<std::uint16_t>{100});
}

}  // namespace
}  // namespace tavoro::fonts
