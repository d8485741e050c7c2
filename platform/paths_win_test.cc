/*
 * These tests check the Windows path backends and the win helpers they rely on. The data root must
 * be the user's AppData\Roaming, and the executable folder must hold this test binary. Text must
 * round-trip between UTF-8 and UTF-16, and system messages must have a fixed form. A file name
 * holding an unpaired surrogate must be refused by the strict conversion and replaced in the lossy
 * one.
 */
#include "platform/paths.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/win_support.h"

namespace tavoro::platform {
namespace {

TEST(WindowsPaths, data_root_is_the_users_roaming_application_data_folder) {
  auto root = user_data_root();
  ASSERT_TRUE(root) << root.error().text;
  EXPECT_TRUE(root->is_absolute()) << win::display(*root);
  // Only the last two components are checked, because the profile folder above them differs from
  // user to user.
  EXPECT_EQ(root->filename(), L"Roaming");
  EXPECT_EQ(root->parent_path().filename(), L"AppData");
}

TEST(WindowsPaths, executable_folder_holds_the_running_program) {
  auto folder = executable_folder();
  ASSERT_TRUE(folder) << folder.error().text;
  EXPECT_TRUE(std::filesystem::exists(*folder / L"platform_test.exe")) << win::display(*folder);
}

TEST(WindowsText, utf8_and_utf16_round_trip_and_system_messages_have_no_final_full_stop) {
  // Non-ASCII text, including an escaped multi-byte sequence, must come back unchanged.
  const std::string text = "Kaffeerösterei \xF0\x9F\x98\x80 €";
  EXPECT_EQ(win::to_utf8(win::to_wide(text)), text);
  EXPECT_EQ(win::to_wide("é"), L"\u00e9");
  // The words differ between Windows and wine; the form does not.
  for (const unsigned long code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS}) {
    const std::string message = win::system_message(code);
    ASSERT_FALSE(message.empty());
    EXPECT_FALSE(message.starts_with("error 0x")) << message;
    EXPECT_NE(message.back(), '.') << message;
    EXPECT_EQ(message.find_first_of("\r\n"), std::string::npos) << message;
    EXPECT_EQ(win::fail_code("opening x", code).error().text, "opening x: " + message);
  }
  // A code with no system message falls back to "error 0x" followed by its lower-case hexadecimal
  // value.
  EXPECT_EQ(win::system_message(0xdead0000ul), "error 0xdead0000");
}

TEST(WindowsPaths, file_names_are_text_only_when_they_are_valid_utf16) {
  // 0xD800 is a high surrogate, and here no low surrogate follows it.
  const std::wstring unpaired{L'b', wchar_t(0xD800), L'.', L't', L't', L'f'};
  EXPECT_EQ(file_name_text(std::filesystem::path(L"C:\\Fonts") / L"K\u00e4se \U0001F600.ttf"),
            "K\u00e4se \U0001F600.ttf");
  EXPECT_EQ(file_name_text(std::filesystem::path(L"C:\\Fonts") / unpaired), std::nullopt);
  EXPECT_EQ(file_name_text_lossy(std::filesystem::path(L"C:\\Fonts") / unpaired), "b\uFFFD.ttf");
  // A trailing separator leaves an empty filename, which file_name_text returns as the empty text
  // rather than nothing.
  EXPECT_EQ(file_name_text(std::filesystem::path(L"C:\\Fonts\\")), "");
}

}  // namespace
}  // namespace tavoro::platform
