// The page bridge's script run in node, where its fetch() meets an engine's answers: the request
// a call makes, how an answer, a refusal and a request the engine turned away settle it, and
// what the mouse's side buttons do (src/window/testdata/bridge_script_harness.js).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/child.h"
#include "window/bridge.h"

namespace tavoro::window {
namespace {

TEST(BridgeScript, a_call_is_one_post_settled_by_its_answer_and_the_side_buttons_step_nowhere) {
  testing::Child node({"/usr/bin/node", TAVORO_SOURCE_DIR "/src/window/testdata/bridge_script_harness.js"},
                      testing::environment_with());
  node.send(bridge_script());
  node.close_input();
  ASSERT_TRUE(node.wait_for_prefix("done", std::chrono::seconds(20))) << ::testing::PrintToString(node.lines());
  EXPECT_EQ(node.lines(), (std::vector<std::string>{
                              "a call is a POST of its arguments to the command's address, settled by the answer: ok",
                              "a refusal rejects the call with its text: ok",
                              "a request the engine turned away rejects the call: ok",
                              "the mouse's side buttons step through no history, the other buttons keep theirs: ok",
                              "done",
                          }));
}

}  // namespace
}  // namespace tavoro::window
