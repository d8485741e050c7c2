// The ground of the tests that launch the till session against a fake window: a fresh data
// folder, the job with its server slot, the pending-update slot, the shell state with a fake
// background runner, and the run's session, built once the test has made its environment
// and set its launch settings. Header-only, on both systems; test threads only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "data_folder/data_folder.h"
#include "shell/launch.h"
#include "shell/till_session.h"
#include "tests/support/fake_background_runner.h"
#include "tests/support/fake_window_shell.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_environment.h"
#include "till_server/backend.h"
#include "till_server/server_process.h"
#include "update/install.h"
#include "window/local_pages.h"

namespace tavoro::testing {

class TillSessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(data_folder::create_data_folders(layout).has_value());
    auto job = till_server::create_job();
    ASSERT_TRUE(job.has_value()) << job.error().text;
    backend = std::make_shared<till_server::Backend>(std::move(*job));
    state.backend.store(backend);
    state.pending_update.store(std::make_shared<update::PendingUpdateSlot>());
  }
  void TearDown() override { shell::stop_server(state); }

  // The environment of a till server on `till_port` whose program files are in `resources`.
  void make_environment(const std::filesystem::path& resources, std::uint16_t till_port,
                        data_folder::DatabaseChoice choice) {
    environment = test_environment({.resources = resources,
                                    .layout = layout,
                                    .till_port = till_port,
                                    .launch_secret = till_server::generate_launch_secret().value(),
                                    .version = "0.5.9",
                                    .choice = std::move(choice),
                                    .tools = till_server::find_till_tools(resources, layout.root)});
  }

  // The real till server the build laid out (build/shell, Linux only), on a free port, with the
  // database that database.json names.
  void make_build_environment() {
    auto port = till_server::find_free_port();
    ASSERT_TRUE(port.has_value());
    make_environment(std::filesystem::path(TAVORO_BINARY_DIR) / "shell", *port,
                     data_folder::read_database_choice(layout.database_config));
  }

  // The run's session, built with the launch settings as the test left them.
  shell::TillSession& session() {
    if (!state.session.load()) shell::start_session(state, environment, page_origin, launch_settings);
    return *state.session.load();
  }
  bool launch_now() { return shell::launch(session()); }

  std::string last_navigation() {
    const auto all = shell.main_window().navigations();
    return all.empty() ? "" : all.back();
  }

  // The till page's launch address, written out here so that the tests check the session's own.
  std::string launch_address() const {
    return "http://127.0.0.1:" + std::to_string(environment->till_port()) +
           "/launch/?s=" + environment->launch_secret();
  }

  // The start page the window opened with.
  const std::string page_origin = std::string(window::start_page_url);
  TempFolder temp;
  data_folder::DataFolderLayout layout = data_folder::data_folder_layout(temp / "data");
  window::FakeWindowShell shell;
  // Work the shell starts in the background (a retry, the cloud synchronisation) waits here
  // until a test runs it.
  FakeBackgroundRunner runner;
  shell::ShellState state{shell, runner};
  std::shared_ptr<till_server::Backend> backend;
  std::shared_ptr<till_server::Environment> environment;
  shell::LaunchSettings launch_settings{.readiness_seconds = 60};
  log::Capture capture;
};

}  // namespace tavoro::testing
