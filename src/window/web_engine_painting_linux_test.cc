// The web engine paints on the processor only where no graphics processor is listed, and a
// choice made by whoever started the program stands.
#include "window/web_engine_painting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "tests/support/temp_folder.h"

namespace tavoro::window {
namespace {

using tavoro::testing::TempFolder;

// Each case starts from an unset variable, so a value left by an earlier case or inherited from
// the test's own environment cannot decide the result; on Windows, _putenv_s with an empty value
// removes the variable.
void unset_processor_painting() {
#ifdef _WIN32
  _putenv_s(processor_painting_variable, "");
#else
  ::unsetenv(processor_painting_variable);
#endif
}

// A render-nodes folder holding these entries (a name ending in "/" is a folder).
void lay_out(const TempFolder& folder, const std::vector<std::string>& entries) {
  // A name ending in "/" becomes a folder without the slash, so "by-path/" makes the folder
  // "by-path".
  for (const auto& entry : entries) {
    if (entry.ends_with("/")) {
      std::filesystem::create_directory(folder / entry.substr(0, entry.size() - 1));
    } else {
      testing::write_file(folder / entry, "");
    }
  }
}

// Only the name's "renderD" prefix counts, so "card0" and the folder "by-path" alone answer false,
// as an empty folder does.
TEST(WebEnginePainting, a_render_node_among_the_folders_entries_is_a_graphics_processor) {
  const struct {
    std::vector<std::string> entries;
    bool render_node;
  } cases[] = {
      {{"card0", "renderD128", "by-path/"}, true},
      {{"renderD129"}, true},
      {{"card0", "by-path/"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    lay_out(folder, c.entries);
    EXPECT_EQ(lists_a_render_node(folder.path()), c.render_node) << ::testing::PrintToString(c.entries);
  }
  // The folder "dri" is never made here, so listing it fails, and a failed listing answers false
  // rather than an error.
  TempFolder parent;
  EXPECT_FALSE(lists_a_render_node(parent / "dri")) << "a system without the folder has no render node";
}

// The third and fourth cases show that a value already set stands whatever the folder holds: "0"
// stays "0" with no render node, and "1" stays "1" with one.
TEST(WebEnginePainting, is_on_the_processor_only_without_a_render_node_and_when_nobody_chose_already) {
  const struct {
    std::vector<std::string> entries;
    std::optional<std::string> before;
    std::optional<std::string> after;
  } cases[] = {
      {{"card0"}, std::nullopt, "1"},
      {{"card0", "renderD128"}, std::nullopt, std::nullopt},
      {{}, "0", "0"},
      {{"renderD128"}, "1", "1"},
  };
  for (const auto& c : cases) {
    TempFolder folder;
    lay_out(folder, c.entries);
    unset_processor_painting();
    // The variable is unset first and only then given the case's value, so an unset "before"
    // really means unset.
    if (c.before) platform::set_environment_variable(processor_painting_variable, *c.before);
    choose_web_engine_painting(folder.path());
    EXPECT_EQ(platform::environment_variable(processor_painting_variable), c.after)
        << ::testing::PrintToString(c.entries) << " before: " << c.before.value_or("(unset)");
  }
  // The last case leaves the variable set to "1"; unsetting it keeps later tests in the same
  // process from inheriting it.
  unset_processor_painting();
}

}  // namespace
}  // namespace tavoro::window
