// The page commands as the core registers them, without a till server: every granted name has a
// handler and every handler is granted, and the font file command's argument check.
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/page_permissions.h"
#include "tests/support/fake_window_shell.h"

namespace tavoro::shell {
namespace {

using Strings = std::vector<std::string>;

struct CommandsTest : ::testing::Test {
  CommandsTest() {
    shell.grant_till_port(49731);
    register_commands(state, worker);
  }

  window::FakeWindowShell shell;
  ShellState state{shell};
  fonts::FontCatalogue catalogue{[] { return std::vector<std::filesystem::path>{}; }};
  fonts::FontWorker worker{catalogue};
};

TEST_F(CommandsTest, every_granted_command_has_a_handler_and_every_handler_is_granted) {
  Strings granted(config::granted_shell_commands.begin(), config::granted_shell_commands.end());
  granted.insert(granted.end(), config::granted_builtin_commands.begin(), config::granted_builtin_commands.end());
  std::ranges::sort(granted);
  EXPECT_EQ(std::ranges::adjacent_find(granted), granted.end()) << "a name is granted twice";
  Strings handled = shell.command_names();
  std::ranges::sort(handled);
  EXPECT_EQ(handled, granted);
}

TEST_F(CommandsTest, the_font_file_command_needs_a_family_text) {
  const auto answer = shell.call("computer_font_files", window::Json{{"family", 7}}, "http://127.0.0.1:49731");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().text, "computer_font_files needs the argument family as a text");
}

}  // namespace
}  // namespace tavoro::shell
