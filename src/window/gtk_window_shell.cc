// The GTK 3 + WebKitGTK 4.1 window shell: the main window with its web view, the local
// pages and the page bridge on custom URI schemes, the navigation and close hooks, the tray
// (libayatana-appindicator3), the single-instance hand-over, the opener and the event loop.
// GTK runs on the main thread only; every public method may be called from any thread and
// is carried over to the main thread (waiting for its answer where it has one).
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "config/app_config.h"
#include "pages/embedded_file.h"
#include "common/log.h"
#include "window/bridge.h"
#include "window/context_menu.h"
#include "window/deferred_shell.h"
#include "window/icons.h"
#include "window/local_pages.h"
#include "window/single_instance.h"
#include "window/toolkit_module.h"
#include "window/tray_host.h"
#include "window/x11_window_state.h"

namespace tavoro::window {
namespace {

class GtkShell;

class GtkMainWindow final : public Window {
 public:
  // Built with its widgets before the core can reach it (through the deferred shell's main window).
  GtkMainWindow(GtkShell& shell, GtkWindow* window, WebKitWebView* view)
      : Window(std::string(config::main_window.label)), m_shell(shell), m_window(window), m_view(view) {}

  GtkWindow* gtk_window() const { return m_window; }
  WebKitWebView* view() const { return m_view; }

 protected:
  std::optional<std::string> current_url_impl() override;
  Status navigate_impl(const std::string& url) override;
  Status evaluate_script_impl(std::string_view script) override;
  Status change_impl(WindowChange change) override;
  Result<WindowDetails> details_impl() override;

 private:
  // Main thread.
  Status change(WindowChange change);
  WindowDetails read_details() const;

  GtkShell& m_shell;
  GtkWindow* const m_window;
  WebKitWebView* const m_view;
};

class GtkShell final : public WindowShell {
 public:
  // Takes over from the deferred shell the core was given at start-up: its commands and hooks, and
  // its main window, which the core's hooks and commands keep seeing.
  GtkShell(InstanceSlot slot, std::string instance_name, DeferredShell& deferred)
      : m_slot(std::move(slot)),
        m_instance_name(std::move(instance_name)),
        m_public_main(&deferred.main_window()) {
    share_registrations_of(deferred);
    m_bridge = std::make_unique<Bridge>(commands(), m_bridge_host);
  }

  // Main thread, once, before the loop runs: the main window with its widgets and web view,
  // loading `first_page`.
  void create_main_window(const std::string& first_page);
  void watch_instance_slot();
  int run_loop();

  using WindowShell::on_main;
  using WindowShell::on_main_thread;

 protected:
  // The loop.
  void post_impl(std::function<void()> work) override;
  void exit_impl(int code) override;
  // The desktop around the window.
  Status create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                          std::function<void(TrayEvent)> on_icon) override;
  Status open_impl(Opening what, std::string_view target) override;

 private:
  struct TrayItem {
    GtkShell* shell;
    std::string id;
  };

  static void serve_page(WebKitURISchemeRequest* request, gpointer self);
  static void serve_bridge(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_zoom_changed(GObject* view, GParamSpec*, gpointer);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_page_close(WebKitWebView*, gpointer);
  static void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer);
  static gboolean on_mouse_button(GtkWidget*, GdkEventButton* event, gpointer);
  static gboolean on_hand_over(gint, GIOCondition, gpointer self);
  static void on_tray_item(GtkMenuItem*, gpointer item);
  // The icon as the tray settings describe it, on the menu already built.
  void make_indicator();
  static gboolean check_tray_registered(gpointer self);

  void handle_bridge_request(WebKitURISchemeRequest* request);
  Result<std::filesystem::path> write_tray_icon();
  Status open_uri(const std::string& uri);
  Status show_item(const std::string& path);

  InstanceSlot m_slot;
  const std::string m_instance_name;
  std::unique_ptr<GtkMainWindow> m_main;
  // The main window as the core knows it, handed to its hooks and commands.
  Window* const m_public_main;
  // The built-in commands act on this shell, the live one.
  ShellBridgeHost m_bridge_host{*this};
  std::unique_ptr<Bridge> m_bridge;

  AppIndicator* m_indicator = nullptr;
  TraySettings m_tray_settings;
  std::filesystem::path m_tray_icons;
  GtkWidget* m_tray_menu = nullptr;  // held for the indicator made again
  int m_tray_remakes_left = 5;
  std::function<void(std::string_view)> m_on_tray_menu;
  std::vector<std::unique_ptr<TrayItem>> m_tray_items;
};

// --- the window --------------------------------------------------------------------------

std::optional<std::string> GtkMainWindow::current_url_impl() {
  auto url = m_shell.on_main<std::optional<std::string>>([this]() -> Result<std::optional<std::string>> {
    const char* uri = webkit_web_view_get_uri(m_view);
    if (uri == nullptr || uri[0] == '\0') return std::optional<std::string>();
    return std::optional<std::string>(uri);
  });
  return url ? *url : std::nullopt;
}

Status GtkMainWindow::navigate_impl(const std::string& url) {
  return m_shell.on_main<void>([this, &url]() -> Status {
    webkit_web_view_load_uri(m_view, url.c_str());
    return {};
  });
}

Status GtkMainWindow::evaluate_script_impl(std::string_view script) {
  const std::string source(script);
  return m_shell.on_main<void>([this, &source]() -> Status {
    webkit_web_view_evaluate_javascript(m_view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
  });
}

Status GtkMainWindow::change_impl(WindowChange change) {
  return m_shell.on_main<void>([this, change]() -> Status { return this->change(change); });
}

Status GtkMainWindow::change(WindowChange change) {
  switch (change) {
    case WindowChange::show:
      gtk_widget_show_all(GTK_WIDGET(m_window));
      break;
    case WindowChange::hide:
      gtk_widget_hide(GTK_WIDGET(m_window));
      break;
    case WindowChange::minimize:
      gtk_window_iconify(m_window);
      gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(m_window)));
      break;
    case WindowChange::unminimize:
      gtk_window_deiconify(m_window);
      break;
    case WindowChange::enter_fullscreen:
      gtk_window_fullscreen(m_window);
      break;
    case WindowChange::leave_fullscreen:
      gtk_window_unfullscreen(m_window);
      break;
    case WindowChange::focus: {
      GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(m_window));
      if (window == nullptr) return fail("the window is not on screen");
      // A request stamped with the server's time is not taken for focus stealing.
      gtk_window_present_with_time(m_window, x11_server_time(window));
      gtk_widget_grab_focus(GTK_WIDGET(m_view));
      break;
    }
  }
  return {};
}

Result<WindowDetails> GtkMainWindow::details_impl() {
  return m_shell.on_main<WindowDetails>([this]() -> Result<WindowDetails> { return read_details(); });
}

WindowDetails GtkMainWindow::read_details() const {
  WindowDetails details;
  details.title = gtk_window_get_title(m_window) ? gtk_window_get_title(m_window) : "";
  details.visible = gtk_widget_get_visible(GTK_WIDGET(m_window)) != 0;
  details.focused = gtk_window_is_active(m_window) != 0;
  details.decorated = gtk_window_get_decorated(m_window) != 0;
  gtk_window_get_size(m_window, &details.inner_size.width, &details.inner_size.height);
  details.outer_size = details.inner_size;
  details.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(m_window));
  if (GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(m_window))) {
    const GdkWindowState state = gdk_window_get_state(window);
    // Asked of the X server itself: GDK's flag lags until the loop runs again.
    const auto iconic = x11_window_is_iconic(window);
    details.minimized = iconic ? *iconic : (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    details.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    details.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    gdk_window_get_origin(window, &details.inner_position.x, &details.inner_position.y);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    details.outer_position = {frame.x, frame.y};
    details.outer_size = {frame.width, frame.height};
  }
  return details;
}

// --- the shell ---------------------------------------------------------------------------

void GtkShell::create_main_window(const std::string& first_page) {
  const auto& settings = config::main_window;

  // The default window icon compiled into the program: 16 x 16 RGBA.
  const std::string_view icon = icon_bytes("16x16.rgba");
  GBytes* icon_data = g_bytes_new_static(icon.data(), icon.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(icon_data, GDK_COLORSPACE_RGB, TRUE, 8, 16, 16, 16 * 4);
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(icon_data);

  // The web view's own storage (cookies, local storage, caches) lives in a folder of its own,
  // so the engine's files never mix with the data folder's entries.
  const std::string identifier(config::identifier);
  gchar* data_directory = g_build_filename(g_get_user_data_dir(), identifier.c_str(), "webview", nullptr);
  gchar* cache_directory = g_build_filename(g_get_user_cache_dir(), identifier.c_str(), "webview", nullptr);
  WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
      "base-data-directory", data_directory, "base-cache-directory", cache_directory, nullptr);
  g_free(data_directory);
  g_free(cache_directory);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data_manager);
  g_object_unref(data_manager);
  // One till page at a time, from a loopback server: no back/forward or page caches to keep,
  // and no spelling dictionaries to load.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  webkit_web_context_register_uri_scheme(context, std::string(page_scheme).c_str(), serve_page, this, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(bridge_scheme).c_str(), serve_bridge, this, nullptr);
  g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Bridge calls are cross-origin fetch() requests; the engine stamps each with its frame's Origin.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(bridge_scheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(bridge_scheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script();
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(context);
  g_object_unref(content);
  WebKitSettings* view_settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_page_cache(view_settings, FALSE);
  // Accelerated compositing stays as the engine sets it: without it 3D transforms lose their
  // perspective and backdrop filters do not paint.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  if (pinned_zoom()) g_signal_connect(view, "notify::zoom-level", G_CALLBACK(on_zoom_changed), nullptr);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view, "close", G_CALLBACK(on_page_close), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_mouse_button), nullptr);
  g_signal_connect(view, "button-release-event", G_CALLBACK(on_mouse_button), nullptr);

  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, std::string(settings.title).c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  gtk_window_set_decorated(window, settings.decorations);
  gtk_window_set_resizable(window, settings.resizable);
  gtk_window_set_skip_taskbar_hint(window, settings.skip_taskbar);
  gtk_window_set_keep_above(window, settings.always_on_top);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  if (settings.fullscreen) gtk_window_fullscreen(window);
  gtk_widget_realize(GTK_WIDGET(window));

  m_main = std::make_unique<GtkMainWindow>(*this, window, view);
  set_main_window(m_main.get());
  webkit_web_view_load_uri(view, first_page.c_str());
}

void GtkShell::watch_instance_slot() { g_unix_fd_add(m_slot.listen_fd(), G_IO_IN, on_hand_over, this); }

int GtkShell::run_loop() {
  show_at_start(*m_main);
  if (!exit_requested()) gtk_main();
  end_loop();
  gtk_widget_destroy(GTK_WIDGET(m_main->gtk_window()));
  return exit_code().value_or(0);
}

void GtkShell::post_impl(std::function<void()> work) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkShell::exit_impl(int) {
  auto quit = [] {
    if (gtk_main_level() > 0) gtk_main_quit();
  };
  if (on_main_thread()) {
    quit();
  } else {
    post(quit);
  }
}

void GtkShell::serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const LocalPageAnswer answer = answer_local_page(uri != nullptr ? uri : "");
  const auto size = answer.body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), std::string(answer.reason).c_str());
  webkit_uri_scheme_response_set_content_type(response, std::string(answer.content_type).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// One bridge call waiting for its answer. The request is finished exactly once, on the
// main thread (the bridge answers even for a handler that drops its reply).
class PendingCall {
 public:
  PendingCall(GtkShell& shell, WebKitURISchemeRequest* request, std::string origin)
      : m_shell(shell), m_request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))), m_origin(std::move(origin)) {}
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  void answer(const Result<Json>& result) {
    if (m_answered.exchange(true)) return;
    auto finish = [request = m_request, origin = m_origin, body = bridge_answer(result)] {
      finish_request(request, origin, body);
    };
    if (m_shell.on_main_thread()) {
      finish();
    } else {
      m_shell.post(finish);
    }
  }

  static void finish_request(WebKitURISchemeRequest* request, const std::string& origin, const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!origin.empty()) soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
    g_object_unref(request);
  }

 private:
  GtkShell& m_shell;
  WebKitURISchemeRequest* m_request;
  const std::string m_origin;
  std::atomic<bool> m_answered{false};
};

void GtkShell::serve_bridge(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<GtkShell*>(self)->handle_bridge_request(request);
}

void GtkShell::handle_bridge_request(WebKitURISchemeRequest* request) {
  // The Origin header is the engine's: page script can neither set nor change it.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  const std::string origin = origin_header != nullptr ? origin_header : "";

  auto pending = std::make_shared<PendingCall>(*this, request, origin);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* address = webkit_uri_scheme_request_get_uri(request);
  std::optional<std::string> body = std::string();
  if (GInputStream* stream = webkit_uri_scheme_request_get_http_body(request)) {
    char buffer[16384];
    gssize got = 0;
    while ((got = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr)) > 0 &&
           body->size() <= bridge_body_limit) {
      body->append(buffer, static_cast<std::size_t>(got));
    }
    g_object_unref(stream);
    if (got < 0 || body->size() > bridge_body_limit) body.reset();
  }
  Window* window =
      m_main && webkit_uri_scheme_request_get_web_view(request) == m_main->view() ? m_public_main : nullptr;
  m_bridge->dispatch_request({.window = window,
                              .origin = origin,
                              .method = method != nullptr ? method : "",
                              .address = address != nullptr ? address : "",
                              .body = std::move(body)},
                             [pending](Result<Json> result) { pending->answer(result); });
}

// WebKitGTK's navigation actions do not say which frame they would load in. A navigation the
// user started (a click, a key, a form, or script the shell itself ran) is taken for the main
// frame's, or a new window's; any other one, such as a frame's own load while the page builds or
// a pop-up the page opens by itself, is treated as a frame's, so a load nobody asked for never
// opens the default browser.
NavigationTarget navigation_target(WebKitPolicyDecisionType type, WebKitNavigationAction* action) {
  if (!webkit_navigation_action_is_user_gesture(action)) return NavigationTarget::sub_frame;
  return type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationTarget::new_window
                                                                : NavigationTarget::main_frame;
}

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* shell = static_cast<GtkShell*>(self);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationKind kind =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD
          ? NavigationKind::history
          : NavigationKind::ordinary;
  if (shell->decide_navigation(uri != nullptr ? uri : "", navigation_target(type, action), kind)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  (void)shell->report_close_request(*shell->m_public_main);
  return TRUE;
}

void GtkShell::on_page_close(WebKitWebView*, gpointer) { refuse_page_close(); }

void GtkShell::on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  webkit_download_cancel(download);
  refuse_download(uri != nullptr ? uri : "");
}

void GtkShell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // A new document has no listeners yet.
  if (event == WEBKIT_LOAD_COMMITTED)
    static_cast<GtkShell*>(self)->m_bridge->forget_listeners(config::main_window.label);
}

gboolean GtkShell::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer self) {
  // A load the shell itself replaced or a navigation the guard refused is no failure.
  if (error == nullptr || error->domain == WEBKIT_POLICY_ERROR ||
      g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
    return FALSE;
  }
  auto* shell = static_cast<GtkShell*>(self);
  return shell->decide_load_failure(*shell->m_public_main, failing_uri != nullptr ? failing_uri : "", error->message)
             ? TRUE
             : FALSE;
}

void GtkShell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  // Ended on the shell's own request: nothing to recover.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  auto* shell = static_cast<GtkShell*>(self);
  shell->report_web_process_end(*shell->m_public_main, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                                           ? "it exceeded its memory limit"
                                                           : "it crashed");
}

gboolean GtkShell::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  // The engine's entries that lead away from the till; the editing entries of text fields (cut,
  // copy, paste, spelling...) stay.
  static constexpr WebKitContextMenuAction leading_away[] = {
      WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
      WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
      WEBKIT_CONTEXT_MENU_ACTION_STOP,
      WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
      WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
  };
  std::vector<WebKitContextMenuItem*> items;
  std::vector<ContextMenuEntry> entries;
  for (GList* item = webkit_context_menu_get_items(menu); item != nullptr; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    items.push_back(entry);
    entries.push_back({.separator = webkit_context_menu_item_is_separator(entry) != 0,
                       .leads_away = std::ranges::find(leading_away, webkit_context_menu_item_get_stock_action(entry)) !=
                                     std::end(leading_away)});
  }
  const std::vector<bool> kept = context_menu_entries_kept(entries);
  for (std::size_t index = 0; index < items.size(); ++index) {
    if (!kept[index]) webkit_context_menu_remove(menu, items[index]);
  }
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;  // TRUE: no menu at all
}

gboolean GtkShell::on_mouse_button(GtkWidget*, GdkEventButton* event, gpointer) {
  // The mouse's back (8) and forward (9) buttons would walk the engine's history.
  return event->button == 8 || event->button == 9 ? TRUE : FALSE;
}

void GtkShell::on_zoom_changed(GObject* view, GParamSpec*, gpointer) {
  const double pinned = pinned_zoom().value_or(1.0);
  if (webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(view)) != pinned)
    webkit_web_view_set_zoom_level(WEBKIT_WEB_VIEW(view), pinned);
}

gboolean GtkShell::on_hand_over(gint, GIOCondition, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  if (shell->m_slot.accept_hand_over()) shell->report_second_start();
  return G_SOURCE_CONTINUE;
}

Result<std::filesystem::path> GtkShell::write_tray_icon() {
  auto folder = instance_folder();
  if (!folder) return std::unexpected(folder.error());
  const auto icons = *folder / (m_instance_name + "-tray");
  std::error_code code;
  std::filesystem::create_directories(icons, code);
  if (code) return fail_code("could not create " + icons.string(), code);
  const std::string_view png = icon_bytes("32x32.png");
  std::ofstream out(icons / "tavoro-pos.png", std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  if (!out.flush()) return fail("could not write the tray icon in " + icons.string());
  return icons;
}

void GtkShell::on_tray_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<TrayItem*>(data);
  if (item->shell->m_on_tray_menu) item->shell->m_on_tray_menu(item->id);
}

// How long after it is made an icon should be registered with a tray host that is there.
constexpr guint tray_check_seconds = 2;

Status GtkShell::create_tray_impl(const TraySettings& settings, std::function<void(std::string_view)> on_menu,
                                  std::function<void(TrayEvent)>) {
  if (auto reachable = tray_host_reachable(); !reachable) return reachable;
  return on_main<void>([&]() -> Status {
    if (m_indicator != nullptr) return fail("the tray icon exists already");
    auto icons = write_tray_icon();
    if (!icons) return std::unexpected(icons.error());
    m_on_tray_menu = std::move(on_menu);
    m_tray_settings = settings;
    m_tray_icons = *icons;
    m_tray_menu = gtk_menu_new();
    g_object_ref_sink(m_tray_menu);
    for (const auto& entry : settings.menu) {
      GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
      m_tray_items.push_back(std::make_unique<TrayItem>(TrayItem{this, entry.id}));
      g_signal_connect(item, "activate", G_CALLBACK(on_tray_item), m_tray_items.back().get());
      gtk_menu_shell_append(GTK_MENU_SHELL(m_tray_menu), item);
    }
    gtk_widget_show_all(m_tray_menu);
    make_indicator();
    g_timeout_add_seconds(tray_check_seconds, check_tray_registered, this);
    return {};
  });
}

void GtkShell::make_indicator() {
  m_indicator =
      app_indicator_new(m_tray_settings.id.c_str(), "tavoro-pos", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(m_indicator, m_tray_icons.c_str());
  app_indicator_set_icon_full(m_indicator, "tavoro-pos", m_tray_settings.tooltip.c_str());
  app_indicator_set_title(m_indicator, m_tray_settings.tooltip.c_str());
  app_indicator_set_menu(m_indicator, GTK_MENU(m_tray_menu));
  app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// libayatana-appindicator can miss the tray host at start: when the host is on the bus already,
// its answer may come before the library's own bus connection, and the library then never
// registers the icon nor falls back (a race inside it, seen on a busy machine). An icon that is
// not registered a moment later while a tray host is there is made again, a few times at most.
gboolean GtkShell::check_tray_registered(gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  gboolean registered = FALSE;
  g_object_get(shell->m_indicator, "connected", &registered, nullptr);
  if (registered || shell->m_tray_remakes_left == 0) return G_SOURCE_REMOVE;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return G_SOURCE_REMOVE;
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  g_object_unref(bus);
  gboolean host = FALSE;
  if (owned != nullptr) {
    g_variant_get(owned, "(b)", &host);
    g_variant_unref(owned);
  }
  // Without a tray host the library shows its own fallback icon, and it registers with a host
  // that comes later by itself.
  if (!host) return G_SOURCE_REMOVE;
  --shell->m_tray_remakes_left;
  log::warn(log::target::window, "the tray icon was not registered with the tray host; making it again");
  // Its own pending callbacks still hold it: disposed now, so that its objects leave the bus
  // before the new icon puts its own at the same paths.
  g_object_run_dispose(G_OBJECT(shell->m_indicator));
  g_object_unref(shell->m_indicator);
  shell->make_indicator();
  return G_SOURCE_CONTINUE;
}

Status GtkShell::open_impl(Opening what, std::string_view target) {
  const std::string text(target);
  if (what == Opening::url) return open_uri(text);
  if (what == Opening::item) return show_item(text);
  GError* error = nullptr;
  char* uri = g_filename_to_uri(text.c_str(), nullptr, &error);
  if (uri == nullptr) {
    std::string message = error != nullptr ? error->message : "not a file path";
    g_clear_error(&error);
    return fail("could not open " + text + ": " + message);
  }
  const std::string folder = uri;
  g_free(uri);
  return open_uri(folder);
}

Status GtkShell::open_uri(const std::string& uri) {
  return on_main<void>([&uri]() -> Status {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "no handler";
      g_clear_error(&error);
      return fail("could not open " + uri + ": " + message);
    }
    return {};
  });
}

// The desktop's file manager selects the item in its folder (org.freedesktop.FileManager1).
Status GtkShell::show_item(const std::string& path) {
  return on_main<void>([&path]() -> Status {
    if (g_getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) return fail("no session bus");
    char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri == nullptr) return fail("not a file path");
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GVariant* answer = nullptr;
    if (bus != nullptr) {
      const char* uris[] = {uri, nullptr};
      answer = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
      g_object_unref(bus);
    }
    g_free(uri);
    g_clear_error(&error);
    if (answer == nullptr) return fail("no file manager answered");
    g_variant_unref(answer);
    return {};
  });
}

}  // namespace

}  // namespace tavoro::window

// The module's entry (see toolkit_module.h).
extern "C" __attribute__((visibility("default"))) int tavoro_run_window_toolkit(tavoro::window::ToolkitStart& start) {
  using namespace tavoro;
  using namespace tavoro::window;
  if (!gtk_init_check(start.argc, start.argv)) {
    std::fprintf(stderr, "the window shell could not open the display\n");
    return 1;
  }
  g_set_prgname(std::string(config::identifier).c_str());
  g_set_application_name(std::string(config::product_name).c_str());
  // Other threads may still hold the shell when the loop ends, so it lives as long as the
  // process does.
  auto* shell = new GtkShell(std::move(*start.slot), start.instance_name, *start.deferred);
  shell->watch_instance_slot();
  const std::string first_page = start.deferred->main_window().first_page();
  shell->create_main_window(first_page);
  start.take_over(*shell, first_page);
  return shell->run_loop();
}
