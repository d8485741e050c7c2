// The WebView2 environment's options and the system's runtime as its factory.
#include "window/webview2_environment.h"

#include <string_view>
#include <vector>

#include "common/log.h"
#include "config/page_permissions.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "window/local_pages.h"

namespace tavoro::window {
namespace {

using platform::win::to_wide;

// Copies `text` into memory the runtime takes over and frees; when the copy cannot be allocated,
// `*value` is nullptr and the answer is E_OUTOFMEMORY.
HRESULT give(std::wstring_view text, LPWSTR* value) {
  *value = com::give_text(text);
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A scheme of the shell's, registered with a host and treated as secure. The engine lets no
// request carrying an Origin reach it unless that origin matches one of `allowed_origins` (or is
// of the scheme itself).
class SchemeRegistration final : public com::Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  SchemeRegistration(std::string_view name, std::vector<std::wstring> allowed_origins)
      : m_name(to_wide(name)), m_allowed_origins(std::move(allowed_origins)) {}

  // The name is converted once, in the constructor, and a fresh copy is handed out on each call.
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return give(m_name, name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  // The setters answer E_NOTIMPL, so the runtime can read each registration but not change it.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // An empty origin list answers a count of 0 and a null list without allocating anything.
  // Otherwise each origin gets its own copy in an array the caller frees. If copy number `at`
  // fails, the `at` copies already made and the array itself are freed, so nothing is handed out
  // and the outputs stay 0 and null. The bridge scheme, for example, answers a count of 2.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    if (m_allowed_origins.empty()) return S_OK;
    auto** list = static_cast<LPWSTR*>(::CoTaskMemAlloc(m_allowed_origins.size() * sizeof(LPWSTR)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t at = 0; at < m_allowed_origins.size(); ++at) {
      if (FAILED(give(m_allowed_origins[at], &list[at]))) {
        for (std::size_t given = 0; given < at; ++given) ::CoTaskMemFree(list[given]);
        ::CoTaskMemFree(list);
        return E_OUTOFMEMORY;
      }
    }
    *count = static_cast<UINT32>(m_allowed_origins.size());
    *origins = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  // TRUE: the scheme's addresses carry a host, as the page scheme's origin does.
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
    *authority = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  const std::wstring m_name;
  const std::vector<std::wstring> m_allowed_origins;
};

// Every getter answers a fixed value and every setter E_NOTIMPL, so the runtime sees the same
// options each time it asks.
class EnvironmentOptions final : public com::Object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  // The local pages take requests from no other origin. The bridge takes the calls of the origins
  // the page grant names and no other, so the engine turns away a sandboxed frame's (its origin
  // is opaque) before the shell judges the rest by the Origin the engine stamped.
  EnvironmentOptions()
      : m_schemes{com::make<SchemeRegistration>(page_scheme, std::vector<std::wstring>{}),
                  com::make<SchemeRegistration>(
                      bridge_scheme, std::vector<std::wstring>{to_wide(local_page_origin),
                                                               to_wide(config::page_grant.remote_pattern)})} {}

  // Empty texts: no extra browser arguments and no language of our own.
  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  // The lowest runtime version the shell accepts is the one the SDK header was built for.
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(CORE_WEBVIEW_TARGET_PRODUCT_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  // The caller takes ownership of the array and of one reference per registration, so each pointer
  // is AddRef'd as it is handed out; the registrations themselves stay alive in m_schemes as well.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    auto** list =
        static_cast<ICoreWebView2CustomSchemeRegistration**>(::CoTaskMemAlloc(std::size(m_schemes) * sizeof(void*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    for (std::size_t at = 0; at < std::size(m_schemes); ++at) {
      list[at] = m_schemes[at].Get();
      list[at]->AddRef();
    }
    *count = static_cast<UINT32>(std::size(m_schemes));
    *out = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  // The page scheme comes first and the bridge scheme second, both built once in the constructor.
  const com::ComPtr<SchemeRegistration> m_schemes[2];
};

}  // namespace

com::ComPtr<ICoreWebView2EnvironmentOptions> environment_options() {
  com::ComPtr<ICoreWebView2EnvironmentOptions> options;
  // A new com::Object starts with a count of 1, so Attach takes that reference without a further
  // AddRef.
  options.Attach(new EnvironmentOptions());
  return options;
}

WebViewEnvironmentFactory system_web_view_environment() {
  return [](const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
    using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    // The loader is looked for beside the executable on each call. A missing folder or entry point
    // answers ERROR_FILE_NOT_FOUND, the code web_view_notice_text reads as a missing runtime.
    auto folder = platform::executable_folder();
    if (!folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto entry = platform::module_symbol(*folder / "WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
    if (!entry) {
      log::error(log::target::window, "WebView2Loader.dll could not be loaded: {}", entry.error().text);
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    // A null browser folder lets the loader use the installed runtime, and an empty data folder
    // becomes null so the runtime picks its default.
    return reinterpret_cast<Create>(*entry)(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(),
                                            options, done);
  };
}

}  // namespace tavoro::window
