// The pause schedule of automatic restarts and the restarting page's address.
#include "shell/till_watch.h"

#include <gtest/gtest.h>

#include "common/log.h"
#include "window/fake_window_shell.h"

namespace tavoro::shell {
namespace {

using namespace std::chrono_literals;

TEST(RestartPause, none_before_the_first_attempt_then_doubling_from_one_second_up_to_a_minute) {
  const std::pair<int, std::chrono::milliseconds> cases[] = {
      {-1, 0ms}, {0, 0ms},  {1, 1s},  {2, 2s},  {3, 4s},  {4, 8s},   {5, 16s},
      {6, 32s},  {7, 60s},  {8, 60s}, {9, 60s}, {40, 60s}, {1000, 60s}, {2147483647, 60s},
  };
  for (const auto& [attempts, pause] : cases) EXPECT_EQ(restart_pause(attempts), pause) << attempts;
  EXPECT_EQ(restart_pause(3, PauseSchedule{.first = 10ms, .cap = 25ms}), 25ms);
  EXPECT_EQ(restart_pause(2, PauseSchedule{.first = 10ms, .cap = 25ms}), 20ms);
}

TEST(RestartingPage, sits_beside_the_start_page_with_the_attempt_and_the_whole_seconds_to_wait) {
  EXPECT_EQ(restarting_page_reference(0, 0ms), "restarting.html?attempt=0&wait=0");
  EXPECT_EQ(restarting_page_reference(3, 4s), "restarting.html?attempt=3&wait=4");
  EXPECT_EQ(restarting_page_reference(1, 1500ms), "restarting.html?attempt=1&wait=2");

  window::FakeWindow window;
  log::Capture capture;
  show_restarting_page(&window, "tavoro://pages.invalid/index.html", 2, 2s);
  ASSERT_EQ(window.navigations().size(), 1u);
  EXPECT_EQ(window.navigations()[0], "tavoro://pages.invalid/restarting.html?attempt=2&wait=2");
  window.fail("navigate", "the web view is gone");
  show_restarting_page(&window, "tavoro://pages.invalid/index.html", 0, 0ms);
  show_restarting_page(nullptr, "tavoro://pages.invalid/index.html", 0, 0ms);
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{"[ERROR] could not show the restarting page: the web view is gone",
                                                       "[ERROR] could not show the restarting page: there is no main window"}));
}

}  // namespace
}  // namespace tavoro::shell
