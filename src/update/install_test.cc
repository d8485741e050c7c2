#include "update/install.h"

#include <gtest/gtest.h>

#include "common/log.h"

namespace tavoro::update {
namespace {

const DownloadedUpdate pending{"1.4.0", "/data/updates/Tavoro-POS-1.4.0-x64-setup.exe", false};

TEST(UpdateStatus, is_null_until_an_update_is_pending) {
  PendingUpdateSlot slot;
  EXPECT_TRUE(update_status(nullptr).is_null());
  EXPECT_TRUE(update_status(&slot).is_null());
  slot.store(pending);
  EXPECT_EQ(update_status(&slot).dump(), R"({"version":"1.4.0","dismissible":false,"auto":true})");
  slot.mark_installer_failed();
  EXPECT_EQ(update_status(&slot)["auto"], false);
}

TEST(AnnounceUpdate, stores_the_update_and_posts_the_notice_thirty_times_even_when_pushes_fail) {
  PendingUpdateSlot slot;
  std::vector<std::string> scripts;
  announce_update(
      slot, pending,
      [&](std::string_view script) -> Status {
        scripts.emplace_back(script);
        if (scripts.size() % 2 == 0) return fail("the page is not ready");
        return {};
      },
      AnnounceSettings{.count = 30, .interval = std::chrono::milliseconds(0)});
  EXPECT_EQ(slot.copy(), pending);
  ASSERT_EQ(scripts.size(), 30u);
  for (const auto& script : scripts) {
    EXPECT_EQ(script,
              R"(window.postMessage({"dismissible":false,"ready":true,"type":"tavoro:update","version":"1.4.0"}, '*'))");
  }
}

TEST(AnnounceUpdate, the_defaults_are_thirty_notices_one_second_apart) {
  const AnnounceSettings defaults;
  EXPECT_EQ(defaults.count, 30);
  EXPECT_EQ(defaults.interval, std::chrono::seconds(1));
}

class InstallUpdate : public ::testing::Test {
 protected:
  InstallHooks hooks(Status start_result) {
    return InstallHooks{
        .stop_server_and_exit = [this] { ++m_exits; },
        .start = [this, start_result](const std::filesystem::path& installer) {
          m_started.push_back(installer);
          return start_result;
        },
    };
  }
  PendingUpdateSlot m_slot;
  int m_exits = 0;
  std::vector<std::filesystem::path> m_started;
};

TEST_F(InstallUpdate, without_a_pending_update_nothing_happens) {
  log::Capture capture;
  EXPECT_FALSE(install_update(&m_slot, hooks({})));
  EXPECT_FALSE(install_update(nullptr, hooks({})));
  EXPECT_TRUE(m_started.empty());
  EXPECT_EQ(m_exits, 0);
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_FALSE(update_restart(&m_slot, hooks({})));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"[INFO] the page asked to restart for the update"});
}

TEST_F(InstallUpdate, a_started_installer_ends_the_shell) {
  m_slot.store(pending);
  log::Capture capture;
  EXPECT_TRUE(update_restart(&m_slot, hooks({})));
  EXPECT_EQ(m_started, std::vector<std::filesystem::path>{pending.installer});
  EXPECT_EQ(m_exits, 1);
  EXPECT_FALSE(m_slot.installer_failed());
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[INFO] the page asked to restart for the update",
                                 "[INFO] update: installing 1.4.0 from /data/updates/Tavoro-POS-1.4.0-x64-setup.exe"}));
}

TEST_F(InstallUpdate, a_failed_start_sets_the_flag_keeps_the_update_and_is_tried_again) {
  m_slot.store(pending);
  log::Capture capture;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_FALSE(install_update(&m_slot, hooks(fail("No such file or directory"))));
    EXPECT_TRUE(m_slot.installer_failed());
    EXPECT_EQ(m_slot.copy(), pending);
    EXPECT_EQ(m_started.size(), static_cast<std::size_t>(attempt));
  }
  EXPECT_EQ(m_exits, 0);
  EXPECT_TRUE(capture.contains("[ERROR] update: the installer could not start: No such file or directory"));
  EXPECT_EQ(update_status(&m_slot)["auto"], false);
}

}  // namespace
}  // namespace tavoro::update
