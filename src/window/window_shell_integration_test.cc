// The real GTK window shell on private Xvfb displays, with and without a window manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/child.h"
#include "tests/support/eventually.h"
#include "tests/support/session_bus.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_display.h"
#include "window/web_engine_painting.h"

namespace tavoro::window {
namespace {

using namespace tavoro::testing;
using Json = nlohmann::json;

const std::string app_path = TAVORO_BINARY_DIR "/tests/support/window_shell_test_app";

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

// One shell process on its own display, with its own runtime, data and log folders.
class ShellFixture : public ::testing::Test {
 protected:
  void start_display(int width, int height, XDisplay::Manager manager) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no DISPLAY: the window shell tests need an X display";
    display = std::make_unique<XDisplay>(width, height, manager);
    if (display->tool_missing()) GTEST_SKIP() << "no private display: " << display->error();
    ASSERT_TRUE(display->ok()) << display->error();
    std::filesystem::create_directories(folder.path() / "run");
    std::filesystem::permissions(folder.path() / "run", std::filesystem::perms::owner_all);
    // Where the shell's libraries look before they would autolaunch a bus on the display.
    bus = std::make_unique<PrivateSessionBus>(folder.path() / "run");
    ASSERT_TRUE(bus->running()) << "no private session bus";
  }

  // Everything the test started, and anything that started, ends with it.
  void TearDown() override {
    app.reset();
    const auto left = end_processes_then_bus(folder.path(), bus, 10s);
    EXPECT_TRUE(left.empty()) << "left running by the test:\n" << ::testing::PrintToString(left);
  }

  std::vector<std::string> app_env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"DISPLAY", display->name()},
        {"XDG_RUNTIME_DIR", (folder.path() / "run").string()},
        {"XDG_DATA_HOME", (folder.path() / "data").string()},
        {"XDG_CACHE_HOME", (folder.path() / "cache").string()},
        {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
        {"TAVORO_TEST_INSTANCE", "window-test"},
        {"TAVORO_TEST_LOG_DIR", (folder.path() / "logs").string()},
        {"NO_AT_BRIDGE", "1"},
        // None named: the shell has no tray, and its libraries find the private bus in the
        // runtime folder instead of autolaunching one.
        {"DBUS_SESSION_BUS_ADDRESS", ""},
        {"GDK_BACKEND", "x11"},
    };
    if (!till_port.empty()) env["TAVORO_TEST_TILL_PORT"] = till_port;
    for (auto& [key, value] : extra) env[key] = value;
    return environment_with(env);
  }

  Child& start_app(std::map<std::string, std::string> extra = {}) {
    app = std::make_unique<Child>(std::vector<std::string>{app_path}, app_env(std::move(extra)));
    EXPECT_TRUE(app->wait_for_prefix("ready", 30s)) << "the shell did not start";
    return *app;
  }

  // The shell's state line, asked for now.
  std::string state() {
    const auto from = app->line_count();
    app->send("state");
    return app->wait_for_prefix("state ", 10s, from).value_or("(no answer)");
  }

  bool state_has(const std::string& part) { return state().find(part) != std::string::npos; }

  std::string x(const std::string& command) { return run_command(command + " -display " + display->name()); }
  std::string xdotool(const std::string& arguments) {
    return trim(run_command("DISPLAY=" + display->name() + " xdotool " + arguments));
  }

  std::string window_id() {
    std::string id;
    eventually([&] {
      std::istringstream ids(xdotool("search --onlyvisible --name '^Tavoro POS$'"));
      return static_cast<bool>(std::getline(ids, id)) && !id.empty();
    });
    return id;
  }

  std::string geometry(const std::string& id) {
    const std::string info = x("xwininfo -id " + id);
    auto field = [&](const std::string& name) {
      const auto at = info.find(name);
      return at == std::string::npos ? std::string("?")
                                     : trim(info.substr(at + name.size(), info.find('\n', at) - at - name.size()));
    };
    return field("Absolute upper-left X:") + "," + field("Absolute upper-left Y:") + " " + field("Width:") + "x" +
           field("Height:");
  }

  std::string log_text() { return read_file(folder.path() / "logs" / "shell.log"); }

  // Evaluates script in the page that reports through the update_status command. A page
  // still loading drops the script, so it is sent again until an answer comes.
  Json page_value(const std::string& expression) {
    std::optional<std::string> line;
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!line && std::chrono::steady_clock::now() < deadline) {
      const auto from = app->line_count();
      app->send("eval Promise.resolve(" + expression + ").then(v => tavoroShell.invoke('update_status', {value: v}))");
      line = app->wait_for_prefix("called update_status ", 500ms, from);
    }
    if (!line) return Json("(no answer)");
    const auto json_start = line->find('{');
    return Json::parse(line->substr(json_start)).at("value");
  }

  TempFolder folder;
  // The loopback port whose pages are the till's, when a test serves some.
  std::string till_port;
  std::unique_ptr<XDisplay> display;
  std::unique_ptr<PrivateSessionBus> bus;
  std::unique_ptr<Child> app;
};

TEST_F(ShellFixture, under_a_window_manager_the_window_is_full_screen_undecorated_and_leaves_full_screen_at_1280x800) {
  start_display(1600, 1000, XDisplay::Manager::openbox);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  EXPECT_TRUE(eventually([&] { return geometry(id) == "0,0 1600x1000"; })) << geometry(id);
  EXPECT_NE(x("xprop -id " + id + " _NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN"), std::string::npos);
  // No frame: the Motif hints ask for no decorations and openbox draws none.
  EXPECT_NE(x("xprop -id " + id + " _MOTIF_WM_HINTS").find("= 0x2, 0x0, 0x0"), std::string::npos)
      << x("xprop -id " + id + " _MOTIF_WM_HINTS");
  EXPECT_NE(x("xprop -id " + id + " WM_NAME").find("\"Tavoro POS\""), std::string::npos);
  EXPECT_TRUE(state_has("fullscreen=1"));

  // The zoom shortcuts and Ctrl+scroll leave the page at its size.
  ASSERT_EQ(page_value("window.devicePixelRatio"), 1);
  xdotool("windowactivate --sync " + id);
  xdotool("key --clearmodifiers ctrl+plus ctrl+equal ctrl+KP_Add");
  xdotool("keydown ctrl click 4 click 4 keyup ctrl");
  EXPECT_EQ(page_value("window.devicePixelRatio"), 1);
  EXPECT_EQ(page_value("window.innerWidth"), 1600);

  app->send("fullscreen 0");
  EXPECT_TRUE(eventually([&] { return geometry(id).ends_with(" 1280x800"); })) << geometry(id);
  EXPECT_TRUE(eventually([&] {
    return x("xprop -id " + id + " _NET_FRAME_EXTENTS").find("0, 0, 0, 0") != std::string::npos;
  })) << x("xprop -id " + id + " _NET_FRAME_EXTENTS");
  EXPECT_TRUE(state_has("fullscreen=0"));
}

TEST_F(ShellFixture, under_a_window_manager_the_page_minimises_the_window_and_a_second_start_raises_it) {
  start_display(1280, 800, XDisplay::Manager::openbox);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return state_has("fullscreen=1"); }));
  ASSERT_EQ(page_value("document.readyState"), "complete");

  // The page's command, through the bridge, on the main thread.
  const auto from = app->line_count();
  app->send("eval tavoroShell.invoke('window_minimize', {})");
  ASSERT_TRUE(app->wait_for_prefix("called window_minimize tavoro://pages.invalid", 10s, from));
  EXPECT_TRUE(eventually([&] { return x("xprop -id " + id + " WM_STATE").find("Iconic") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[INFO] the page asked to minimize: result Ok(()), minimized now: true") !=
           std::string::npos;
  })) << log_text();
  EXPECT_EQ(log_text().find("hidden to the tray instead"), std::string::npos);
  EXPECT_TRUE(state_has("visible=1 minimized=1"));

  Child second({app_path}, app_env());
  EXPECT_EQ(second.wait_exit(60s), 0);
  EXPECT_TRUE(second.lines().empty()) << "the second start opened a window of its own";
  EXPECT_TRUE(eventually([&] { return x("xprop -id " + id + " WM_STATE").find("Normal") != std::string::npos; }));
  EXPECT_TRUE(eventually([&] { return geometry(id) == "0,0 1280x800"; })) << geometry(id);
  EXPECT_TRUE(eventually([&] { return xdotool("getactivewindow") == id; })) << xdotool("getactivewindow");
  EXPECT_TRUE(eventually([&] { return state_has("visible=1 minimized=0 fullscreen=1 focused=1"); })) << state();
}

TEST_F(ShellFixture, under_a_window_manager_closing_hides_while_the_till_is_up_and_quits_before_it) {
  start_display(1280, 800, XDisplay::Manager::openbox);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  const std::string id = window_id();
  ASSERT_FALSE(id.empty());
  app->send("till_up 1");
  ASSERT_TRUE(eventually([&] { return xdotool("getactivewindow") == id; }));
  xdotool("key --clearmodifiers alt+F4");
  EXPECT_TRUE(eventually([&] { return state_has("visible=0"); }));
  EXPECT_NE(log_text().find("[INFO] the window was closed; the till is in the tray"), std::string::npos);
  EXPECT_FALSE(app->wait_exit(0ms));

  app->send("show");
  ASSERT_TRUE(eventually([&] { return state_has("visible=1") && xdotool("getactivewindow") == id; }));
  app->send("till_up 0");
  xdotool("key --clearmodifiers alt+F4");
  EXPECT_EQ(app->wait_exit(60s), 0);
  EXPECT_NE(log_text().find("[INFO] the window was closed before the till was up; quitting"), std::string::npos);
}

TEST_F(ShellFixture, without_a_window_manager_a_window_that_will_not_minimise_is_hidden_and_comes_back) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  app->send("minimize");
  ASSERT_TRUE(app->wait_for_prefix("minimized", 10s));
  const std::string log = log_text();
  EXPECT_NE(log.find("[INFO] the page asked to minimize: result Ok(()), minimized now: false"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] the window would not minimize; hidden to the tray instead"), std::string::npos) << log;
  EXPECT_TRUE(state_has("visible=0"));
  // No session bus here, so no tray: logged, and the shell runs on.
  EXPECT_NE(log.find("[ERROR] the tray icon could not be created: there is no session bus for a tray icon"),
            std::string::npos);

  Child second({app_path}, app_env());
  EXPECT_EQ(second.wait_exit(60s), 0);
  EXPECT_TRUE(eventually([&] { return state_has("visible=1 minimized=0 fullscreen=1"); })) << state();
}

TEST_F(ShellFixture, the_shells_pages_show_their_values_as_text_and_are_screenshotted) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  const auto shots = std::filesystem::path(TAVORO_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(shots);
  // Painting follows the document a little later: shoot until the corner shows the colour.
  auto screenshot = [&](const std::string& name, const std::string& corner) {
    const auto file = shots / (name + ".png");
    std::string seen;
    eventually([&] {
      run_command("import -display " + display->name() + " -window root " + file.string());
      seen =
          trim(run_command("convert " + file.string() +
                           " -format '%[fx:int(255*p{3,3}.r)],%[fx:int(255*p{3,3}.g)],%[fx:int(255*p{3,3}.b)]' info:"));
      return seen == corner;
    });
    return seen;
  };

  ASSERT_EQ(page_value("document.getElementById('msg').textContent"), "Starting Tavoro POS\u2026");
  EXPECT_EQ(page_value("document.title"), "Tavoro POS");
  EXPECT_EQ(screenshot("index", "17,17,17"), "17,17,17");

  app->send(
      "navigate "
      "tavoro://pages.invalid/"
      "error.html?why=The%20server%20could%20not%20start.&detail=%3Cb%3Ebold%3C%2Fb%3E%0Asecond%20line");
  ASSERT_TRUE(eventually([&] { return page_value("location.pathname") == "/error.html"; }));
  EXPECT_EQ(page_value("document.getElementById('why').textContent"), "The server could not start.");
  EXPECT_EQ(page_value("document.getElementById('detail').textContent"), "<b>bold</b>\nsecond line");
  EXPECT_EQ(page_value("document.getElementById('detail').children.length"), 0);
  EXPECT_EQ(page_value("document.getElementById('quit').hidden"), false);
  EXPECT_EQ(screenshot("error", "255,255,255"), "255,255,255");

  app->send("navigate tavoro://pages.invalid/offline.html?host=db1&port=5432&detail=%3Ci%3Erefused%3C%2Fi%3E");
  ASSERT_TRUE(eventually([&] { return page_value("location.pathname") == "/offline.html"; }));
  EXPECT_EQ(page_value("document.getElementById('where').textContent"), "db1:5432");
  EXPECT_EQ(page_value("document.getElementById('detail').textContent"), "<i>refused</i>");
  EXPECT_EQ(screenshot("offline", "17,17,17"), "17,17,17");

  app->send("navigate tavoro://pages.invalid/offline.html");
  ASSERT_TRUE(eventually(
      [&] { return page_value("location.search") == "" && page_value("location.pathname") == "/offline.html"; }));
  EXPECT_EQ(page_value("document.getElementById('where').textContent"), ":");
  EXPECT_EQ(page_value("document.getElementById('quit').hidden"), false);

  // The offline page's buttons reach their commands; "Save support log" does not navigate.
  for (const auto& [element, command] :
       std::vector<std::pair<std::string, std::string>>{{"retry", "retry_start"},
                                                        {"local", "use_local_database"},
                                                        {"log", "open_logs_folder"},
                                                        {"quit", "app_quit"}}) {
    const auto from = app->line_count();
    app->send("eval document.getElementById('" + element + "').click()");
    EXPECT_TRUE(app->wait_for_prefix("called " + command + " tavoro://pages.invalid", 10s, from)) << element;
  }
  EXPECT_EQ(app->wait_exit(60s), 0);
}

TEST_F(ShellFixture, setup_runs_before_the_web_view_is_built_and_its_navigation_is_the_first_page_shown) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string page = "tavoro://pages.invalid/offline.html?host=db1&port=5432";
  start_app({{"TAVORO_TEST_SETUP_NAVIGATE", page}});
  // The launch work that setup starts does not wait for the widgets: setup sees the window
  // at its start page, and the operations that need the widgets answer instead of failing hard.
  const auto seen = app->wait_for_prefix("setup window ", 10s, 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "setup window the main window is not built yet url=tavoro://pages.invalid/index.html");
  // The page setup asked for is the one the web view loads, and the window is fully usable.
  ASSERT_TRUE(eventually([&] { return page_value("location.pathname") == "/offline.html"; }));
  EXPECT_EQ(page_value("document.getElementById('where').textContent"), "db1:5432");
  EXPECT_TRUE(state_has("visible=1"));
  EXPECT_TRUE(state_has("url=" + page));
}

// On a desktop, with a session bus and a panel's tray host: setup asks for the tray before
// GTK is up, and the icon registers with its menu once it is; its Exit item ends a shell
// whose till never came up.
TEST_F(ShellFixture, the_tray_registers_with_the_desktops_tray_host_and_its_exit_item_quits) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  // The fixture's bus: nothing on it can be started on demand, so asking for the accessibility
  // bus fails at once instead of launching it and its registry beside the shell.
  const std::string address = bus->address();
  Child host({"/usr/bin/python3", TAVORO_SOURCE_DIR "/src/window/testdata/tray_host.py"},
             environment_with({{"DBUS_SESSION_BUS_ADDRESS", address}}));
  ASSERT_TRUE(host.wait_for_prefix("watching", 10s));

  start_app({{"DBUS_SESSION_BUS_ADDRESS", address}});
  const auto item = host.wait_for_prefix("item ", 20s);
  ASSERT_TRUE(item) << "the tray icon never registered";
  EXPECT_EQ(*item, "item id=tavoro-pos title=Tavoro POS status=Active menu=Open Tavoro POS|Exit");
  EXPECT_EQ(log_text().find("the tray icon could not be created"), std::string::npos) << log_text();

  host.send("click Exit");
  ASSERT_TRUE(host.wait_for_prefix("clicked Exit", 10s));
  EXPECT_EQ(app->wait_exit(60s), 0);
  EXPECT_NE(log_text().find("[INFO] the tray asked for Exit before the till was up; quitting outright"),
            std::string::npos)
      << log_text();
}

// The web processes the shell started.
std::vector<std::filesystem::path> web_processes_of(pid_t shell) {
  std::vector<std::filesystem::path> processes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    // "pid (name) state ppid ...", the name cut to 15 characters.
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || stat.find("(WebKitWebProces)") == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == shell) processes.push_back(entry.path());
  }
  return processes;
}

// The entries of a NUL-separated /proc list, such as a process's environment.
std::vector<std::string> entries_of(const std::string& list) {
  std::vector<std::string> entries;
  std::istringstream in(list);
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// The names of a process's threads (each cut to its last 15 characters by the engine).
std::vector<std::string> thread_names_of(const std::filesystem::path& process) {
  std::vector<std::string> names;
  std::error_code gone;  // the process may end meanwhile
  for (std::filesystem::directory_iterator thread(process / "task", gone), end; !gone && thread != end;
       thread.increment(gone))
    names.push_back(trim(read_file(thread->path() / "comm")));
  return names;
}

TEST_F(ShellFixture, without_a_graphics_processor_pages_are_painted_on_the_processor_and_still_composited) {
  if (lists_a_render_node(render_nodes_folder)) GTEST_SKIP() << "this computer has a graphics processor";
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  EXPECT_EQ(page_value("!!document.createElement('canvas').getContext('webgl')"), true);
  const auto processes = web_processes_of(app->pid());
  ASSERT_FALSE(processes.empty());
  for (const auto& process : processes) {
    EXPECT_THAT(entries_of(read_file(process / "environ")),
                ::testing::Contains(std::string(processor_painting_variable) + "=1"));
    // The compositor still runs: layers, 3D transforms and backdrop filters are drawn as before.
    EXPECT_THAT(thread_names_of(process), ::testing::Contains("eadedCompositor"));
  }
}

TEST_F(ShellFixture, the_local_page_origin_answers_only_its_three_pages) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  for (const auto& [path, status] : std::vector<std::pair<std::string, int>>{
           {"/index.html", 200}, {"/error.html", 200}, {"/offline.html", 200}, {"/nope.html", 404}, {"/", 404}}) {
    EXPECT_EQ(page_value("fetch('" + path + "').then(r => r.status)"), status) << path;
  }
}

TEST_F(ShellFixture, a_command_that_drops_its_reply_rejects_the_pages_call) {
  start_display(1280, 800, XDisplay::Manager::none);
  if (IsSkipped() || HasFatalFailure()) return;
  start_app();
  EXPECT_EQ(page_value("tavoroShell.invoke('update_restart').then(() => 'answered', error => error)"),
            "command update_restart gave no answer");
}

class BridgeOrigins : public ShellFixture {
 protected:
  void SetUp() override {
    start_display(1280, 800, XDisplay::Manager::none);
    if (IsSkipped() || HasFatalFailure()) return;
    server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", TAVORO_SOURCE_DIR "/src/window/testdata/page_server.py"},
        environment_with());
    auto line = server->wait_for_prefix("port ", 10s);
    ASSERT_TRUE(line);
    port = line->substr(5);
    till_port = port;
  }

  // The report the page (or its frame) at this origin sent after calling the bridge.
  Json report(const std::string& where, std::size_t from) { return report_to(*server, where, from); }
  static Json report_to(Child& page_server, const std::string& where, std::size_t from) {
    auto line = page_server.wait_for_line(
        [&](const std::string& text) {
          return text.starts_with("report ") && text.find("\"where\":\"" + where + "\"") != std::string::npos;
        },
        20s, from);
    if (!line) return Json();
    return Json::parse(line->substr(7)).at("results");
  }

  std::unique_ptr<Child> server;
  std::string port;
};

TEST_F(BridgeOrigins, loopback_pages_reach_the_commands_while_localhost_and_frames_of_other_origins_are_refused) {
  start_app({{"TAVORO_TEST_GUARD", "0"}});
  const std::string origin = "http://127.0.0.1:" + port;

  auto from = server->line_count();
  app->send("navigate " + origin + "/main.html");
  Json page = report("page", from);
  ASSERT_TRUE(page.is_array()) << "no report from the till page";
  EXPECT_EQ(page[0],
            (Json{{"command", "update_status"}, {"ok", {{"origin", origin}, {"arguments", {{"from", "page"}}}}}}));
  EXPECT_EQ(page[1], (Json{{"command", "computer_fonts"}, {"ok", Json::array({"Test Sans"})}}));
  EXPECT_EQ(page[2], (Json{{"command", "app_version"}, {"ok", "0.5.9"}}));
  EXPECT_EQ(page[3], (Json{{"command", "window_close"}, {"error", "command window_close does not exist"}}));
  EXPECT_EQ(page[4], (Json{{"command", "window_is_fullscreen"}, {"ok", true}}));
  EXPECT_EQ(page[5],
            (Json{{"command", "opener_open_url"}, {"error", "command opener_open_url: this URL may not be opened"}}));

  // The sandboxed frame inside the granted page has an opaque origin of its own.
  Json frame = report("frame", from);
  ASSERT_TRUE(frame.is_array()) << "no report from the frame";
  for (const auto& result : frame) {
    EXPECT_EQ(result.at("error"),
              "command " + result.at("command").get<std::string>() + " is not allowed from this page");
  }

  // The same page through the host name localhost.
  from = server->line_count();
  const auto app_from = app->line_count();
  app->send("navigate http://localhost:" + port + "/main.html");
  Json other = report("page", from);
  ASSERT_TRUE(other.is_array()) << "no report from the localhost page";
  for (const auto& result : other) {
    EXPECT_EQ(result.at("error"),
              "command " + result.at("command").get<std::string>() + " is not allowed from this page");
  }
  EXPECT_FALSE(app->wait_for_prefix("called ", 0ms, app_from)) << "a refused call reached a handler";
}

// Another server on the loopback address (another program's, another account's) is not the
// till: a frame of it inside the till page may load, and reaches no command.
TEST_F(BridgeOrigins, a_frame_from_another_loopback_port_inside_the_till_page_reaches_no_command) {
  Child other({"/usr/bin/python3", TAVORO_SOURCE_DIR "/src/window/testdata/page_server.py"}, environment_with());
  auto other_line = other.wait_for_prefix("port ", 10s);
  ASSERT_TRUE(other_line);
  const std::string other_origin = "http://127.0.0.1:" + other_line->substr(5);
  start_app();
  auto from = server->line_count();
  app->send("navigate http://127.0.0.1:" + port + "/main.html");
  ASSERT_TRUE(report("page", from).is_array()) << "the till page did not load";

  const auto other_from = other.line_count();
  app->send("eval document.body.insertAdjacentHTML('beforeend', '<iframe src=\"" + other_origin +
            "/frame.html\"></iframe>')");
  Json frame = report_to(other, "frame", other_from);
  ASSERT_TRUE(frame.is_array()) << "no report from the other server's frame";
  for (const auto& result : frame) {
    EXPECT_EQ(result.at("error"),
              "command " + result.at("command").get<std::string>() + " is not allowed from this page");
  }
}

TEST_F(BridgeOrigins, the_navigation_guard_keeps_the_window_on_the_till_and_the_local_pages) {
  start_app();
  const std::string origin = "http://127.0.0.1:" + port;
  auto from = server->line_count();
  app->send("navigate " + origin + "/main.html");
  ASSERT_TRUE(report("page", from).is_array());
  EXPECT_TRUE(eventually([&] { return state_has("url=" + origin + "/main.html"); }));
  // The sandboxed frame is same-server http://127.0.0.1 and may load; a localhost one may not.
  app->send("eval location.href = 'http://localhost:" + port + "/main.html'");
  EXPECT_TRUE(eventually(
      [&] { return log_text().find("[WARN] refused navigation to http://localhost") != std::string::npos; }));
  app->send("eval document.body.insertAdjacentHTML('beforeend', '<iframe src=\"http://localhost:" + port +
            "/frame.html\"></iframe>')");
  EXPECT_TRUE(eventually([&] {
    const std::string log = log_text();
    std::size_t count = 0;
    for (std::size_t at = 0; (at = log.find("refused navigation to http://localhost", at)) != std::string::npos; ++at)
      ++count;
    return count >= 2;
  })) << log_text();
  EXPECT_TRUE(state_has("url=" + origin + "/main.html"));

  // The http form of the local page origin is loaded from the page scheme.
  app->send("navigate http://pages.invalid/error.html?why=x");
  EXPECT_TRUE(eventually([&] { return state_has("url=tavoro://pages.invalid/error.html?why=x"); })) << state();
}

// The till's own Back button (history.back() in the page) goes back through the till's pages;
// once the till is up, the step onto the start page before it is refused.
TEST_F(BridgeOrigins, the_tills_own_history_goes_back_and_never_onto_a_shell_page_while_the_till_is_up) {
  start_app();
  // The start page is in the history before the till's pages.
  ASSERT_EQ(page_value("location.href"), "tavoro://pages.invalid/index.html");
  const std::string origin = "http://127.0.0.1:" + port;
  auto from = server->line_count();
  app->send("navigate " + origin + "/main.html");
  ASSERT_TRUE(report("page", from).is_array()) << "the till page did not load";
  from = server->line_count();
  app->send("navigate " + origin + "/widget.html");
  ASSERT_TRUE(report("widget", from).is_array()) << "the second till page did not load";
  app->send("till_up 1");

  from = server->line_count();
  app->send("eval history.back()");
  EXPECT_TRUE(report("page", from).is_array()) << "the till page before was not shown again";
  EXPECT_TRUE(eventually([&] { return state_has("url=" + origin + "/main.html"); })) << state();

  app->send("eval history.back()");
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[WARN] refused a history step from the till to a shell page") != std::string::npos;
  })) << log_text();
  EXPECT_TRUE(state_has("url=" + origin + "/main.html"));
}

// A file the till page offers for saving is not saved anywhere: the download is cancelled and
// logged without its query, as on Windows, and the till page stays.
TEST_F(BridgeOrigins, a_download_from_the_till_page_is_cancelled_and_logged_and_nothing_is_saved) {
  const auto home = folder.path() / "home";
  std::filesystem::create_directories(home / "Downloads");
  start_app({{"HOME", home.string()}});
  const std::string origin = "http://127.0.0.1:" + port;
  const auto from = server->line_count();
  app->send("navigate " + origin + "/main.html");
  ASSERT_TRUE(report("page", from).is_array()) << "the till page did not load";

  app->send("eval location.href = '/export/sales.csv?token=abc'");
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[WARN] refused a download from " + origin + "/export/sales.csv\n") != std::string::npos;
  })) << log_text();
  EXPECT_EQ(log_text().find("token=abc"), std::string::npos);
  EXPECT_TRUE(state_has("url=" + origin + "/main.html"));
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path())) {
    EXPECT_EQ(entry.path().filename().string().find("sales"), std::string::npos) << entry.path();
  }
}

// An https frame in the till page (a payment widget, a map) loads with the page, without a
// click: it must not open the default browser, while a navigation of the page itself still
// does. The desktop's https handler is a script that writes down every address it is given.
TEST_F(BridgeOrigins, an_https_frame_in_the_till_page_opens_no_browser_and_the_till_page_stays) {
  const auto opened = folder.path() / "opened";
  const auto browser = folder.path() / "browser.sh";
  std::filesystem::create_directories(folder.path() / "data" / "applications");
  std::filesystem::create_directories(folder.path() / "config");
  std::ofstream(browser) << "#!/bin/sh\necho \"$1\" >> '" << opened.string() << "'\n";
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  std::ofstream(folder.path() / "data" / "applications" / "test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << browser.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(folder.path() / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n";

  start_app();
  const std::string origin = "http://127.0.0.1:" + port;
  const auto from = server->line_count();
  app->send("navigate " + origin + "/widget.html");
  ASSERT_TRUE(report("widget", from).is_array()) << "the till page did not load";
  EXPECT_TRUE(state_has("url=" + origin + "/widget.html"));
  EXPECT_TRUE(eventually([&] {
    return log_text().find("[WARN] refused navigation to https://widget.invalid") != std::string::npos;
  })) << log_text();

  // The page's own navigation to the same kind of address goes to the browser.
  app->send("eval location.href = 'https://help.invalid/faq'");
  EXPECT_TRUE(eventually([&] { return read_file(opened).find("https://help.invalid/faq") != std::string::npos; }))
      << "the browser stand-in was never started";
  EXPECT_EQ(read_file(opened), "https://help.invalid/faq\n");
  EXPECT_TRUE(state_has("url=" + origin + "/widget.html"));
}

}  // namespace
}  // namespace tavoro::window
