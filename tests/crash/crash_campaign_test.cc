// Every write protocol ended at a sample of its crash points and power cuts: the next start
// finds a state it handles. The whole campaign, every point, is scripts/bench crash.
#include <gtest/gtest.h>

#include "tests/support/write_protocols.h"

namespace tavoro::testing {
namespace {

// The cases, one per protocol in the order WriteProtocols lists them.
constexpr const char* case_names[] = {"first_start",        "database_json",        "anti_rollback_mark",
                                      "token_store_record", "kept_fault_log",       "update_download",
                                      "start_over",         "snapshot_and_pruning", "restore_after_a_failed_migration"};

// Points per protocol in this sample, spread from the first operation to the end of the run.
constexpr std::size_t sample = 12;

class CrashCampaign : public ::testing::TestWithParam<std::size_t> {
 protected:
  static void SetUpTestSuite() { s_protocols = new WriteProtocols(); }
  static void TearDownTestSuite() {
    delete s_protocols;
    s_protocols = nullptr;
  }
  static WriteProtocols* s_protocols;
};
WriteProtocols* CrashCampaign::s_protocols = nullptr;

TEST_P(CrashCampaign, leaves_a_state_the_next_start_handles_at_every_sampled_crash_point_and_power_cut) {
  ASSERT_EQ(s_protocols->all().size(), std::size(case_names));
  const auto& protocol = s_protocols->all().at(GetParam());
  const auto figures = run_campaign(protocol, sample);
  EXPECT_GT(figures.operations, 0u) << protocol.name;
  EXPECT_GT(figures.crash_points, 0u) << protocol.name;
  for (const auto& line : figures.inconsistent) ADD_FAILURE() << line;
}

std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) { return case_names[info.param]; }

INSTANTIATE_TEST_SUITE_P(WriteProtocols, CrashCampaign, ::testing::Range<std::size_t>(0, std::size(case_names)),
                         case_name);

}  // namespace
}  // namespace tavoro::testing
