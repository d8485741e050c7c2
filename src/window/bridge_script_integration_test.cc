// The page script of the web-message transport (the WebView2 backend's) run in node, where it
// meets a window.chrome.webview that behaves as the runtime's: what a frame inside a frame and a
// late answer do, and what the mouse's side buttons do (src/window/testdata/bridge_script_harness.js).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"
#include "window/bridge.h"

namespace tavoro::window {
namespace {

TEST(BridgeScript, nested_frames_are_refused_at_once_a_late_answer_settles_only_its_own_documents_call_and_side_buttons_step_nowhere) {
  testing::Child node({"/usr/bin/node", TAVORO_SOURCE_DIR "/src/window/testdata/bridge_script_harness.js"},
                      testing::environment_with());
  node.send(bridge_script(BridgeTransport::web_message));
  node.close_input();
  ASSERT_TRUE(node.wait_for_prefix("done", std::chrono::seconds(20))) << ::testing::PrintToString(node.lines());
  EXPECT_EQ(node.lines(), (std::vector<std::string>{
                              "a frame of the page reaches the shell: ok",
                              "a frame inside a frame is refused at once: ok",
                              "a late answer to the page before never settles the next page's call: ok",
                              "the mouse's side buttons step through no history, the other buttons keep theirs: ok",
                              "done",
                          }));
}

}  // namespace
}  // namespace tavoro::window
