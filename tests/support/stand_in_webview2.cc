/*
 * Stands in for the WebView2 runtime in tests. factory() gives the program a function that creates
 * an environment; that creation, the controller's and each document script's completion are queued
 * by post() and run later, one per message to a hidden message-only window, or all at once through
 * settle(). The environment makes a controller and a web view object, and StandInWebView's getters
 * read back what the program did to them: navigations, scripts, filters, settings, bounds and
 * zoom. Test methods such as start_navigation, request and open_context_menu build event
 * arguments, raise them to the handlers the program added, then report what those handlers set.
 * Those methods use m_view or m_controller directly, so they belong after the controller's
 * completion has run.
 */
#include "stand_in_webview2.h"

#include <shlwapi.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string_view>

#include "platform/win_support.h"

namespace tavoro::testing {
namespace {

using platform::win::to_utf8;
using platform::win::to_wide;
using window::com::ComPtr;
using window::com::give_text;
using window::com::make;
using window::com::Object;

// What the stand-in's window says on a display, followed by the address it was sent to.
constexpr wchar_t surface_text[] = L"Stand-in web view, no page is drawn";

// Converts to UTF-16 and hands the text out through give_text, so the receiver owns it; a null
// result from give_text is reported as E_OUTOFMEMORY and not as success.
HRESULT give(const std::string& text, LPWSTR* out) {
  *out = give_text(to_wide(text));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// An allowed-origin pattern as the runtime matches it: "*" stands for any run of characters and
// "?" for one character or none.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // An empty pattern matches only empty text, which ends every recursion below.
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t skipped = 0; skipped <= text.size(); ++skipped) {
      if (wildcard_match(pattern.substr(1), text.substr(skipped))) return true;
    }
    return false;
  }
  if (pattern[0] == '?') {
    // '?' first tries matching nothing, keeping the text and dropping the pattern character, then
    // tries consuming exactly one text character.
    return wildcard_match(pattern.substr(1), text) || (!text.empty() && wildcard_match(pattern.substr(1), text.substr(1)));
  }
  // Any other pattern character must equal the next text character exactly, so the match is
  // case-sensitive.
  return !text.empty() && pattern[0] == text[0] && wildcard_match(pattern.substr(1), text.substr(1));
}

// Handlers the backend added, by token.
template <class Handler>
class Handlers {
 public:
  // Tokens come from a counter that starts at 1 and only grows, so removing one handler leaves
  // every other token valid. The ComPtr holds a reference to each handler until it is removed.
  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    token->value = m_next++;
    m_handlers[token->value] = handler;
    return S_OK;
  }
  HRESULT remove(EventRegistrationToken token) {
    // Removing a token that is not present changes nothing and still reports S_OK.
    m_handlers.erase(token.value);
    return S_OK;
  }
  template <class... Arguments>
  void raise(Arguments... arguments) {
    auto handlers = m_handlers;  // a handler may add or remove handlers
    // Handlers run in the order they were added, since the map is ordered by increasing token, and
    // each receives the same sender and arguments.
    for (auto& [token, handler] : handlers) handler->Invoke(arguments...);
  }

 private:
  std::int64_t m_next = 1;
  std::map<std::int64_t, ComPtr<Handler>> m_handlers;
};

// Keeps the switches the program sets. Each starts true, matching what StandInWebView's setting
// getters report before any view exists; the status bar switch is accepted but not kept.
class Settings final : public Object<UnimplementedICoreWebView2Settings6> {
 public:
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) override {
    zoom_control = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* enabled) override {
    *enabled = zoom_control;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) override {
    web_messages = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) override {
    accelerator_keys = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsPinchZoomEnabled(BOOL enabled) override {
    pinch_zoom = enabled != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsSwipeNavigationEnabled(BOOL enabled) override {
    swipe_navigation = enabled != FALSE;
    return S_OK;
  }
  bool zoom_control = true;
  bool accelerator_keys = true;
  bool pinch_zoom = true;
  bool swipe_navigation = true;
  bool web_messages = true;
};

// Arguments of a NavigationStarting event. IsUserInitiated is always FALSE, and `history` picks
// the back-or-forward kind over a new document. A handler cancels through put_Cancel, and
// start_navigation reads `cancelled` once the handlers have returned.
class NavigationStarting final : public Object<UnimplementedICoreWebView2NavigationStartingEventArgs3> {
 public:
  NavigationStarting(std::string url, bool history, UINT64 id) : m_url(std::move(url)), m_history(history), m_id(id) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_url, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override {
    *cancel = cancelled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = m_id;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationKind(COREWEBVIEW2_NAVIGATION_KIND* kind) override {
    *kind = m_history ? COREWEBVIEW2_NAVIGATION_KIND_BACK_OR_FORWARD : COREWEBVIEW2_NAVIGATION_KIND_NEW_DOCUMENT;
    return S_OK;
  }
  BOOL cancelled = FALSE;

 private:
  const std::string m_url;
  const bool m_history;
  const UINT64 m_id;
};

// Arguments of a NewWindowRequested event; request_new_window reads `handled` after the handlers
// have run.
class NewWindowRequested final : public Object<UnimplementedICoreWebView2NewWindowRequestedEventArgs> {
 public:
  NewWindowRequested(std::string url, bool user) : m_url(std::move(url)), m_user(user) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_url, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) override {
    *user = m_user ? TRUE : FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* value) override {
    *value = handled;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  const std::string m_url;
  const bool m_user;
};

// A request's headers: only those the request carries, as the runtime hands them over.
class RequestHeaders final : public Object<UnimplementedICoreWebView2HttpRequestHeaders> {
 public:
  explicit RequestHeaders(std::map<std::string, std::string> headers) : m_headers(std::move(headers)) {}
  // Looks the name up exactly as stored ("Origin"), so the lookup is case-sensitive. A missing
  // header gives HRESULT_FROM_WIN32(ERROR_NOT_FOUND).
  HRESULT STDMETHODCALLTYPE GetHeader(LPCWSTR name, LPWSTR* value) override {
    const auto found = m_headers.find(to_utf8(name));
    if (found == m_headers.end()) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
    return give(found->second, value);
  }
  HRESULT STDMETHODCALLTYPE Contains(LPCWSTR name, BOOL* contains) override {
    *contains = m_headers.contains(to_utf8(name)) ? TRUE : FALSE;
    return S_OK;
  }

 private:
  const std::map<std::string, std::string> m_headers;
};

class ResourceRequest final : public Object<UnimplementedICoreWebView2WebResourceRequest> {
 public:
  explicit ResourceRequest(PageRequest request) : m_request(std::move(request)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_request.url, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return give(m_request.method, method); }
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders** headers) override {
    // Only an Origin header is ever carried, and only when the request has an origin.
    std::map<std::string, std::string> carried;
    if (!m_request.origin.empty()) carried["Origin"] = m_request.origin;
    return make<RequestHeaders>(std::move(carried)).CopyTo(headers);
  }
  // Like the runtime's: no stream for a request without a body.
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override {
    *content = m_request.body.empty() ? nullptr
                                      : ::SHCreateMemStream(reinterpret_cast<const BYTE*>(m_request.body.data()),
                                                            static_cast<UINT>(m_request.body.size()));
    return S_OK;
  }

 private:
  const PageRequest m_request;
};

class ResourceResponse final : public Object<UnimplementedICoreWebView2WebResourceResponse> {
 public:
  ServedPage page;
};

// The event's deferral: the request waits for the response until it is completed.
class Deferral final : public Object<UnimplementedICoreWebView2Deferral> {
 public:
  explicit Deferral(std::function<void()> completed) : m_completed(std::move(completed)) {}
  // Works once: the callback is moved out and cleared before it runs, so a second Complete, or a
  // callback that calls Complete again, gets E_UNEXPECTED.
  HRESULT STDMETHODCALLTYPE Complete() override {
    if (!m_completed) return E_UNEXPECTED;
    auto completed = std::move(m_completed);
    m_completed = nullptr;
    completed();
    return S_OK;
  }

 private:
  std::function<void()> m_completed;
};

// Arguments of a WebResourceRequested event. `answered` is set by StandInWebView::request, and
// handlers either set a response and return, or take a deferral and complete it later.
class ResourceRequested final : public Object<UnimplementedICoreWebView2WebResourceRequestedEventArgs> {
 public:
  explicit ResourceRequested(PageRequest request) : m_request(make<ResourceRequest>(std::move(request))) {}
  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return m_request.CopyTo(request);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* value) override {
    response = value;
    return S_OK;
  }
  // Every request is reported as a document, whatever it asks for.
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override {
    *context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    // Marks the request deferred so that request() does not finish it after raising. The
    // deferral's lambda holds a ComPtr to these arguments, which keeps them alive until Complete
    // calls finish.
    deferred = true;
    return make<Deferral>([this, keep = ComPtr<ResourceRequested>(this)] { finish(); }).CopyTo(deferral);
  }
  // The answer, once the handlers returned without a deferral or the deferral was completed.
  void finish() {
    // Answers at most once, since `answered` is cleared before it is called. With no response set
    // the answer is nullopt.
    if (!answered) return;
    auto answer = std::move(answered);
    answered = nullptr;
    answer(response ? std::optional(static_cast<ResourceResponse*>(response.Get())->page) : std::nullopt);
  }
  ComPtr<ICoreWebView2WebResourceResponse> response;
  bool deferred = false;
  std::function<void(std::optional<ServedPage>)> answered;

 private:
  ComPtr<ResourceRequest> m_request;
};

// Arguments of a NavigationCompleted event, fixed when made; complete_navigation chooses the
// navigation id.
class NavigationCompleted final : public Object<UnimplementedICoreWebView2NavigationCompletedEventArgs2> {
 public:
  NavigationCompleted(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status, UINT64 id)
      : m_success(success), m_status(status), m_http_status(http_status), m_id(id) {}
  HRESULT STDMETHODCALLTYPE get_HttpStatusCode(int* status) override {
    *status = m_http_status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = m_success;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    *status = m_status;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    *id = m_id;
    return S_OK;
  }

 private:
  const bool m_success;
  const COREWEBVIEW2_WEB_ERROR_STATUS m_status;
  const int m_http_status;
  const UINT64 m_id;
};

class DownloadOperation final : public Object<UnimplementedICoreWebView2DownloadOperation> {
 public:
  explicit DownloadOperation(std::string url) : m_url(std::move(url)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give(m_url, uri); }

 private:
  const std::string m_url;
};

// Arguments of a DownloadStarting event. `cancelled` and `handled` are public for start_download,
// which reads only `cancelled`.
class DownloadStarting final : public Object<UnimplementedICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadStarting(std::string url) : m_download(make<DownloadOperation>(std::move(url))) {}
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    return m_download.CopyTo(out);
  }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancelled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  BOOL cancelled = FALSE;
  BOOL handled = FALSE;

 private:
  ComPtr<DownloadOperation> m_download;
};

// Arguments of an AcceleratorKeyPressed event; every press is reported as a key-down.
class AcceleratorKeyPressed final : public Object<UnimplementedICoreWebView2AcceleratorKeyPressedEventArgs> {
 public:
  explicit AcceleratorKeyPressed(UINT key) : m_key(key) {}
  HRESULT STDMETHODCALLTYPE get_KeyEventKind(COREWEBVIEW2_KEY_EVENT_KIND* kind) override {
    *kind = COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) override {
    *key = m_key;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  const UINT m_key;
};

class ProcessFailed final : public Object<UnimplementedICoreWebView2ProcessFailedEventArgs> {
 public:
  explicit ProcessFailed(COREWEBVIEW2_PROCESS_FAILED_KIND kind) : m_kind(kind) {}
  HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(COREWEBVIEW2_PROCESS_FAILED_KIND* kind) override {
    *kind = m_kind;
    return S_OK;
  }

 private:
  const COREWEBVIEW2_PROCESS_FAILED_KIND m_kind;
};

class PermissionRequested final : public Object<UnimplementedICoreWebView2PermissionRequestedEventArgs> {
 public:
  explicit PermissionRequested(COREWEBVIEW2_PERMISSION_KIND kind) : m_kind(kind) {}
  // The address is a fixed loopback one, whatever permission is asked for.
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return give("http://127.0.0.1:49731/", uri); }
  HRESULT STDMETHODCALLTYPE get_PermissionKind(COREWEBVIEW2_PERMISSION_KIND* kind) override {
    *kind = m_kind;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_PERMISSION_STATE* value) override {
    *value = state;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_State(COREWEBVIEW2_PERMISSION_STATE value) override {
    state = value;
    return S_OK;
  }
  // Starts as DEFAULT; request_permission returns whatever state the handlers leave.
  COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;

 private:
  const COREWEBVIEW2_PERMISSION_KIND m_kind;
};

class MenuItem final : public Object<UnimplementedICoreWebView2ContextMenuItem> {
 public:
  explicit MenuItem(MenuEntry given) : entry(std::move(given)) {}
  HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return give(entry.name, name); }
  HRESULT STDMETHODCALLTYPE get_Kind(COREWEBVIEW2_CONTEXT_MENU_ITEM_KIND* kind) override {
    *kind = entry.kind;
    return S_OK;
  }
  const MenuEntry entry;
};

// The menu a handler sees. It can remove entries, and open_context_menu then reads the names still
// left.
class MenuItems final : public Object<UnimplementedICoreWebView2ContextMenuItemCollection> {
 public:
  HRESULT STDMETHODCALLTYPE get_Count(UINT32* count) override {
    *count = static_cast<UINT32>(items.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValueAtIndex(UINT32 index, ICoreWebView2ContextMenuItem** item) override {
    // Indexes are checked against the current size, so removing entries shifts the later ones
    // down.
    if (index >= items.size()) return E_INVALIDARG;
    return items[index].CopyTo(item);
  }
  HRESULT STDMETHODCALLTYPE RemoveValueAtIndex(UINT32 index) override {
    if (index >= items.size()) return E_INVALIDARG;
    items.erase(items.begin() + index);
    return S_OK;
  }
  std::vector<ComPtr<MenuItem>> items;
};

class ContextMenuRequested final : public Object<UnimplementedICoreWebView2ContextMenuRequestedEventArgs> {
 public:
  explicit ContextMenuRequested(ComPtr<MenuItems> items) : m_items(std::move(items)) {}
  HRESULT STDMETHODCALLTYPE get_MenuItems(ICoreWebView2ContextMenuItemCollection** items) override {
    return m_items.CopyTo(items);
  }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  BOOL handled = FALSE;

 private:
  ComPtr<MenuItems> m_items;
};

// The interfaces a runtime's web view added release by release after ICoreWebView2.
bool is_newer_web_view_interface(REFIID id, int newest) {
  // Indexed by release number: entry n holds ICoreWebView2_n for n of 2 or more, and entries 0 and
  // 1 are null. `newest` must therefore be 1 or more, because the loop dereferences each entry
  // from newest + 1 onwards.
  const IID* by_release[] = {
      nullptr,  nullptr,
      &__uuidof(ICoreWebView2_2),  &__uuidof(ICoreWebView2_3),  &__uuidof(ICoreWebView2_4),
      &__uuidof(ICoreWebView2_5),  &__uuidof(ICoreWebView2_6),  &__uuidof(ICoreWebView2_7),
      &__uuidof(ICoreWebView2_8),  &__uuidof(ICoreWebView2_9),  &__uuidof(ICoreWebView2_10),
      &__uuidof(ICoreWebView2_11), &__uuidof(ICoreWebView2_12), &__uuidof(ICoreWebView2_13),
      &__uuidof(ICoreWebView2_14), &__uuidof(ICoreWebView2_15), &__uuidof(ICoreWebView2_16),
      &__uuidof(ICoreWebView2_17), &__uuidof(ICoreWebView2_18), &__uuidof(ICoreWebView2_19),
      &__uuidof(ICoreWebView2_20), &__uuidof(ICoreWebView2_21), &__uuidof(ICoreWebView2_22)};
  // Example: with newest 20 only ICoreWebView2_21 and ICoreWebView2_22 are refused, and every
  // older interface is still answered.
  for (int release = newest + 1; release < static_cast<int>(std::size(by_release)); ++release) {
    if (id == *by_release[release]) return true;
  }
  return false;
}

// What the program's options say, read as the runtime reads them, each value freed.
EnvironmentSeen read_options(ICoreWebView2EnvironmentOptions* options) {
  EnvironmentSeen seen;
  // Null options give an empty EnvironmentSeen, with no version and no schemes.
  if (options == nullptr) return seen;
  LPWSTR version = nullptr;
  if (SUCCEEDED(options->get_TargetCompatibleBrowserVersion(&version))) seen.target_version = to_utf8(window::com::take_text(version));
  ComPtr<ICoreWebView2EnvironmentOptions4> schemes;
  // Options without ICoreWebView2EnvironmentOptions4 yield only the target version.
  if (FAILED(ComPtr<ICoreWebView2EnvironmentOptions>(options).As(&schemes))) return seen;
  UINT32 count = 0;
  ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
  if (FAILED(schemes->GetCustomSchemeRegistrations(&count, &registrations))) return seen;
  for (UINT32 index = 0; index < count; ++index) {
    ICoreWebView2CustomSchemeRegistration* registration = registrations[index];
    SchemeSeen scheme;
    LPWSTR name = nullptr;
    if (SUCCEEDED(registration->get_SchemeName(&name))) scheme.name = to_utf8(window::com::take_text(name));
    BOOL flag = FALSE;
    // `flag` is reused for both getters, and a getter that fails counts as false.
    scheme.secure = SUCCEEDED(registration->get_TreatAsSecure(&flag)) && flag;
    scheme.authority = SUCCEEDED(registration->get_HasAuthorityComponent(&flag)) && flag;
    UINT32 origin_count = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(registration->GetAllowedOrigins(&origin_count, &origins))) {
      for (UINT32 origin = 0; origin < origin_count; ++origin) {
        scheme.allowed_origins.push_back(to_utf8(window::com::take_text(origins[origin])));
      }
      ::CoTaskMemFree(origins);
    }
    // Each registration in the returned array is released once it has been read.
    registration->Release();
    seen.schemes.push_back(std::move(scheme));
  }
  ::CoTaskMemFree(registrations);
  return seen;
}

}  // namespace

// The web view object. It implements the newest interface, but QueryInterface refuses those newer
// than m_owner.m_newest_interface, so a test can act like an older runtime.
class StandInWebViewObject final : public Object<UnimplementedICoreWebView2_22> {
 public:
  explicit StandInWebViewObject(StandInWebView& owner) : m_owner(owner) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    // A null `out` falls through to the base class's own handling.
    if (out != nullptr && is_newer_web_view_interface(id, m_owner.m_newest_interface)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return Object::QueryInterface(id, out);
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** out) override { return settings.CopyTo(out); }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override { return give(source, uri); }
  // Only records the address: it raises no NavigationStarting and leaves `source` alone, since
  // tests drive those with start_navigation. The record file is appended in binary so that each
  // "\n" is written as is.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    navigations.push_back(to_utf8(uri));
    m_owner.m_events.push_back("navigate " + to_utf8(uri));
    if (!navigation_record.empty())
      std::ofstream(navigation_record, std::ios::app | std::ios::binary) << to_utf8(uri) << "\n";
    if (surface != nullptr) ::SetWindowTextW(surface, (std::wstring(surface_text) + L": " + uri).c_str());
    return S_OK;
  }
  // The script is in place only once its completion, posted like the runtime's, has run.
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) override {
    document_scripts.push_back(to_utf8(script));
    m_owner.m_events.emplace_back("script added");
    ComPtr<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> handler(done);
    // The count after the push, so the first script gets the id "script-1" and later ones follow
    // on.
    const auto number = document_scripts.size();
    m_owner.post([this, handler, number] {
      m_owner.m_events.emplace_back("script ready");
      if (handler) handler->Invoke(S_OK, (L"script-" + std::to_wstring(number)).c_str());
    });
    return S_OK;
  }
  // Only records the script. Its completion handler is never called.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler*) override {
    scripts.push_back(to_utf8(script));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT) override {
    filters.push_back(to_utf8(uri));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilterWithRequestSourceKinds(
      LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT, COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS kinds) override {
    // The " (all sources)" suffix lets tests tell apart filters added for every request source
    // kind.
    filters.push_back(to_utf8(uri) + (kinds == COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL ? " (all sources)" : ""));
    return S_OK;
  }
// Defines the add_ and remove_ pair of one event, both forwarding to a Handlers list.
#define TAVORO_STAND_IN_EVENT(name, Handler, list)                                                 \
  HRESULT STDMETHODCALLTYPE add_##name(Handler* handler, EventRegistrationToken* token) override { \
    return list.add(handler, token);                                                               \
  }                                                                                                \
  HRESULT STDMETHODCALLTYPE remove_##name(EventRegistrationToken token) override { return list.remove(token); }
  TAVORO_STAND_IN_EVENT(NavigationStarting, ICoreWebView2NavigationStartingEventHandler, navigation_starting)
  TAVORO_STAND_IN_EVENT(FrameNavigationStarting, ICoreWebView2NavigationStartingEventHandler, frame_navigation_starting)
  TAVORO_STAND_IN_EVENT(NewWindowRequested, ICoreWebView2NewWindowRequestedEventHandler, new_window_requested)
  TAVORO_STAND_IN_EVENT(WebResourceRequested, ICoreWebView2WebResourceRequestedEventHandler, resource_requested)
  TAVORO_STAND_IN_EVENT(NavigationCompleted, ICoreWebView2NavigationCompletedEventHandler, navigation_completed)
  TAVORO_STAND_IN_EVENT(ContentLoading, ICoreWebView2ContentLoadingEventHandler, content_loading)
  TAVORO_STAND_IN_EVENT(ProcessFailed, ICoreWebView2ProcessFailedEventHandler, process_failed)
  TAVORO_STAND_IN_EVENT(PermissionRequested, ICoreWebView2PermissionRequestedEventHandler, permission_requested)
  TAVORO_STAND_IN_EVENT(WindowCloseRequested, ICoreWebView2WindowCloseRequestedEventHandler, close_requested)
  TAVORO_STAND_IN_EVENT(DownloadStarting, ICoreWebView2DownloadStartingEventHandler, download_starting)
  TAVORO_STAND_IN_EVENT(ContextMenuRequested, ICoreWebView2ContextMenuRequestedEventHandler, context_menu_requested)
#undef TAVORO_STAND_IN_EVENT

  ComPtr<Settings> settings = make<Settings>();
  std::string source;
  HWND surface = nullptr;                   // a child window of the program's window that says what it would show
  std::filesystem::path navigation_record;  // where each navigation is appended as a line, if set
  std::vector<std::string> navigations;
  std::vector<std::string> document_scripts;
  std::vector<std::string> scripts;
  std::vector<std::string> filters;
  Handlers<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
  Handlers<ICoreWebView2NavigationStartingEventHandler> frame_navigation_starting;
  Handlers<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
  Handlers<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
  Handlers<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
  Handlers<ICoreWebView2ContentLoadingEventHandler> content_loading;
  Handlers<ICoreWebView2ProcessFailedEventHandler> process_failed;
  Handlers<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
  Handlers<ICoreWebView2WindowCloseRequestedEventHandler> close_requested;
  Handlers<ICoreWebView2DownloadStartingEventHandler> download_starting;
  Handlers<ICoreWebView2ContextMenuRequestedEventHandler> context_menu_requested;
  // Navigation ids start at 1 and rise with each start_navigation. complete_navigation defaults to
  // next_navigation - 1, the most recent start.
  UINT64 next_navigation = 1;

 private:
  // A reference, so the StandInWebView must outlive this object and any completion that uses it.
  StandInWebView& m_owner;
};

// The controller. Visibility and bounds also drive the surface window, and public fields hold what
// the getters of StandInWebView read.
class StandInControllerObject final : public Object<UnimplementedICoreWebView2Controller> {
 public:
  explicit StandInControllerObject(ComPtr<StandInWebViewObject> web_view) : view(std::move(web_view)) {}
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** out) override { return view.CopyTo(out); }
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL value) override {
    visible = value;
    // SW_SHOWNA shows the surface without activating it.
    if (view->surface != nullptr) ::ShowWindow(view->surface, value ? SW_SHOWNA : SW_HIDE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* value) override {
    *value = visible;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT value) override {
    bounds = value;
    if (view->surface != nullptr)
      ::MoveWindow(view->surface, value.left, value.top, value.right - value.left, value.bottom - value.top, TRUE);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Bounds(RECT* value) override {
    *value = bounds.value_or(RECT{});
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* value) override {
    *value = zoom;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double value) override {
    // Stores the value without raising ZoomFactorChanged; change_zoom is the path that raises the
    // event.
    zoom = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                  EventRegistrationToken* token) override {
    return zoom_changed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventRegistrationToken token) override {
    return zoom_changed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                      EventRegistrationToken* token) override {
    return key_pressed.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override {
    return key_pressed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override {
    ++position_notices;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON) override {
    ++focus_moves;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    // Clearing the handle makes later visibility, bounds and Navigate calls skip the surface.
    if (view->surface != nullptr) ::DestroyWindow(view->surface);
    view->surface = nullptr;
    closed = true;
    return S_OK;
  }

  ComPtr<StandInWebViewObject> view;
  BOOL visible = FALSE;
  std::optional<RECT> bounds;
  double zoom = 1.0;
  int focus_moves = 0;
  int position_notices = 0;
  bool closed = false;
  Handlers<ICoreWebView2ZoomFactorChangedEventHandler> zoom_changed;
  Handlers<ICoreWebView2AcceleratorKeyPressedEventHandler> key_pressed;
};

class StandInEnvironmentObject final : public Object<UnimplementedICoreWebView2Environment> {
 public:
  explicit StandInEnvironmentObject(StandInWebView& owner) : m_owner(owner) {}
  HRESULT STDMETHODCALLTYPE
  CreateCoreWebView2Controller(HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) override {
    ComPtr<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> handler(done);
    m_owner.post([this, parent, handler] {
      ++m_owner.m_controllers_made;
      m_owner.m_view = make<StandInWebViewObject>(m_owner);
      m_owner.m_view->navigation_record = m_owner.m_navigation_record;
      // Where a display shows the window, this says what the web view would show.
      m_owner.m_view->surface = ::CreateWindowExW(0, L"STATIC", surface_text, WS_CHILD | SS_CENTER, 0, 0, 0, 0, parent,
                                                  nullptr, nullptr, nullptr);
      m_owner.m_controller = make<StandInControllerObject>(m_owner.m_view);
      m_owner.m_events.emplace_back("controller created");
      handler->Invoke(S_OK, m_owner.m_controller.Get());
    });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) override {
    // The environment reports this fixed version text.
    return give("120.0.2210.91 (stand-in)", version);
  }
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** out) override {
    auto response = make<ResourceResponse>();
    response->page.status = status;
    // A null reason or a null headers string becomes empty text.
    response->page.reason = to_utf8(reason != nullptr ? reason : L"");
    response->page.headers = to_utf8(headers != nullptr ? headers : L"");
    char buffer[4096];
    ULONG got = 0;
    // Reads in 4096-byte pieces until a read fails or returns nothing; null content leaves the
    // body empty.
    while (content != nullptr && SUCCEEDED(content->Read(buffer, sizeof buffer, &got)) && got > 0) {
      response->page.body.append(buffer, got);
    }
    return response.CopyTo(out);
  }

 private:
  StandInWebView& m_owner;
};

StandInWebView::StandInWebView() = default;
StandInWebView::~StandInWebView() {
  // The message-only window exists only if something was posted.
  if (m_completions_window != nullptr) ::DestroyWindow(m_completions_window);
}

// The runtime's completions come later, from the thread's message loop: a message to a window
// of the stand-in's own runs the oldest one.
constexpr UINT run_completion = WM_APP + 40;

// GWLP_USERDATA holds the StandInWebView that post() stored. Each message runs one completion, the
// oldest, so queued work and messages pair up in order.
LRESULT CALLBACK completions_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_completion) {
    reinterpret_cast<StandInWebView*>(::GetWindowLongPtrW(window, GWLP_USERDATA))->run_one_completion();
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

// The window class and the message-only window (HWND_MESSAGE) are made on the first post, so
// nothing shows on screen. Completions then run only when this thread pumps messages or settle is
// called.
void StandInWebView::post(std::function<void()> completion) {
  if (m_completions_window == nullptr) {
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = completions_procedure;
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TavoroStandInCompletions";
    ::RegisterClassExW(&window_class);
    m_completions_window = ::CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                             window_class.hInstance, nullptr);
    ::SetWindowLongPtrW(m_completions_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  }
  m_completions.push_back(std::move(completion));
  ::PostMessageW(m_completions_window, run_completion, 0, 0);
}

void StandInWebView::run_one_completion() {
  // After settle has emptied the queue, the messages still posted find nothing and do nothing.
  if (m_completions.empty()) return;
  // The completion is taken out before it runs, so one that posts more work lands behind those
  // already waiting.
  auto completion = std::move(m_completions.front());
  m_completions.pop_front();
  completion();
}

// Runs the completions queued by completions as well. For example, an environment completion whose
// handler asks for a controller ends with the controller made.
void StandInWebView::settle() {
  while (!m_completions.empty()) run_one_completion();
}

// Records the user data folder and the options when it is called, and creates the environment only
// in the posted completion.
window::WebViewEnvironmentFactory StandInWebView::factory() {
  return [this](const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
    m_user_data_folder = user_data_folder;
    m_environment_seen = read_options(options);
    ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> handler(done);
    post([this, handler] {
      // m_environment_failures_left counts the failures still to give. With E_FAIL set and a count
      // of 2, the first two creations fail and the third succeeds. A negative count is never
      // decremented, so every creation fails, and a count of 0 never fails.
      if (FAILED(m_environment_failure) && m_environment_failures_left != 0) {
        if (m_environment_failures_left > 0) --m_environment_failures_left;
        m_events.emplace_back("environment failed");
        handler->Invoke(m_environment_failure, nullptr);
        return;
      }
      m_environment = make<StandInEnvironmentObject>(*this);
      m_events.emplace_back("environment created");
      handler->Invoke(S_OK, m_environment.Get());
    });
    return S_OK;
  };
}

// Before creation these getters report empties or defaults. The setting getters report true with
// no view, matching the Settings defaults.
bool StandInWebView::created() const { return static_cast<bool>(m_controller); }
std::vector<std::string> StandInWebView::navigations() const {
  return m_view ? m_view->navigations : std::vector<std::string>{};
}
std::vector<std::string> StandInWebView::scripts_run() const {
  return m_view ? m_view->scripts : std::vector<std::string>{};
}
std::vector<std::string> StandInWebView::document_scripts() const {
  return m_view ? m_view->document_scripts : std::vector<std::string>{};
}
std::vector<std::string> StandInWebView::resource_filters() const {
  return m_view ? m_view->filters : std::vector<std::string>{};
}
std::optional<RECT> StandInWebView::bounds() const { return m_controller ? m_controller->bounds : std::nullopt; }
bool StandInWebView::visible() const { return m_controller && m_controller->visible != FALSE; }
// The zoom is 0.0 until a controller exists, and 1.0 once it does.
double StandInWebView::zoom() const { return m_controller ? m_controller->zoom : 0.0; }
int StandInWebView::focus_moves() const { return m_controller ? m_controller->focus_moves : 0; }
int StandInWebView::position_notices() const { return m_controller ? m_controller->position_notices : 0; }
bool StandInWebView::zoom_control_enabled() const { return !m_view || m_view->settings->zoom_control; }
bool StandInWebView::browser_accelerator_keys_enabled() const { return !m_view || m_view->settings->accelerator_keys; }
bool StandInWebView::pinch_zoom_enabled() const { return !m_view || m_view->settings->pinch_zoom; }
bool StandInWebView::swipe_navigation_enabled() const { return !m_view || m_view->settings->swipe_navigation; }
bool StandInWebView::web_messages_enabled() const { return !m_view || m_view->settings->web_messages; }
std::string StandInWebView::source() const { return m_view ? m_view->source : std::string(); }

// Frame navigations raise FrameNavigationStarting and never change `source`. A top navigation that
// no handler cancels sets `source` to the url.
bool StandInWebView::start_navigation(const std::string& url, NavigationPlace place, NavigationStep step) {
  const bool frame = place == NavigationPlace::frame;
  auto arguments = make<NavigationStarting>(url, step == NavigationStep::history, m_view->next_navigation++);
  (frame ? m_view->frame_navigation_starting : m_view->navigation_starting).raise(m_view.Get(), arguments.Get());
  const bool goes_ahead = arguments->cancelled == FALSE;
  if (goes_ahead && !frame) m_view->source = url;
  return goes_ahead;
}

// Reports whether any handler marked the new window handled.
bool StandInWebView::request_new_window(const std::string& url, Gesture gesture) {
  auto arguments = make<NewWindowRequested>(url, gesture == Gesture::user);
  m_view->new_window_requested.raise(m_view.Get(), arguments.Get());
  return arguments->handled != FALSE;
}

// Gives a result only if the handlers answer before returning. A deferral still open when raise
// returns leaves the result nullopt, and the shared slot stays valid for a later Complete.
std::optional<ServedPage> StandInWebView::request_resource(const std::string& url) {
  auto served = std::make_shared<std::optional<ServedPage>>();
  request({.url = url, .method = "GET"}, [served](std::optional<ServedPage> page) { *served = std::move(page); });
  return *served;
}

// A request that request_allowed refuses is answered with nullopt without raising the event.
// Otherwise the answer comes right after the handlers, or when their deferral completes.
void StandInWebView::request(const PageRequest& request, std::function<void(std::optional<ServedPage>)> answered) {
  if (!request_allowed(request)) {
    answered(std::nullopt);
    return;
  }
  auto arguments = make<ResourceRequested>(request);
  arguments->answered = std::move(answered);
  m_view->resource_requested.raise(m_view.Get(), arguments.Get());
  if (!arguments->deferred) arguments->finish();
}

bool StandInWebView::request_allowed(const PageRequest& request) const {
  const auto colon = request.url.find(':');
  const std::string scheme = request.url.substr(0, colon);
  if (request.origin.empty() || !m_environment_seen || colon == std::string::npos) return true;
  const auto registration = std::ranges::find(m_environment_seen->schemes, scheme, &SchemeSeen::name);
  if (registration == m_environment_seen->schemes.end()) return true;
  if (request.origin.starts_with(scheme + "://")) return true;
  return std::ranges::any_of(registration->allowed_origins,
                             [&](const std::string& pattern) { return wildcard_match(pattern, request.origin); });
}

// `shown` is true unless a handler marked the menu handled, and `kept` lists the names left after
// handlers removed entries.
MenuShown StandInWebView::open_context_menu(const std::vector<MenuEntry>& entries) {
  auto items = make<MenuItems>();
  for (const auto& entry : entries) items->items.push_back(make<MenuItem>(entry));
  auto arguments = make<ContextMenuRequested>(items);
  m_view->context_menu_requested.raise(m_view.Get(), arguments.Get());
  MenuShown shown{.kept = {}, .shown = arguments->handled == FALSE};
  for (const auto& item : items->items) shown.kept.push_back(item->entry.name);
  return shown;
}

// Without an id it completes the most recent navigation started; if none has started, the id is 0.
void StandInWebView::complete_navigation(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, int http_status,
                                         std::optional<UINT64> navigation) {
  auto arguments =
      make<NavigationCompleted>(success, status, http_status, navigation.value_or(m_view->next_navigation - 1));
  m_view->navigation_completed.raise(m_view.Get(), arguments.Get());
}

// Returns true unless a handler cancelled the download; `handled` is not consulted.
bool StandInWebView::start_download(const std::string& url) {
  auto arguments = make<DownloadStarting>(url);
  m_view->download_starting.raise(m_view.Get(), arguments.Get());
  return arguments->cancelled == FALSE;
}

// Returns true when no handler marked the key handled.
bool StandInWebView::press_key(UINT virtual_key) {
  auto arguments = make<AcceleratorKeyPressed>(virtual_key);
  m_controller->key_pressed.raise(m_controller.Get(), arguments.Get());
  return arguments->handled == FALSE;
}

// ContentLoading is raised with null arguments, as is WindowCloseRequested below.
void StandInWebView::load_content() { m_view->content_loading.raise(m_view.Get(), nullptr); }

void StandInWebView::request_page_close() { m_view->close_requested.raise(m_view.Get(), nullptr); }

void StandInWebView::fail_process(COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
  auto arguments = make<ProcessFailed>(kind);
  m_view->process_failed.raise(m_view.Get(), arguments.Get());
}

COREWEBVIEW2_PERMISSION_STATE StandInWebView::request_permission(COREWEBVIEW2_PERMISSION_KIND kind) {
  auto arguments = make<PermissionRequested>(kind);
  m_view->permission_requested.raise(m_view.Get(), arguments.Get());
  return arguments->state;
}

// The zoom is stored before raising, so handlers that read get_ZoomFactor see the new value.
void StandInWebView::change_zoom(double zoom) {
  m_controller->zoom = zoom;
  m_controller->zoom_changed.raise(m_controller.Get(), nullptr);
}

}  // namespace tavoro::testing
