// The WebView2 environment's options and the system's runtime as its factory.
#include "window/webview2_environment.h"

#include "common/log.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/win_support.h"
#include "window/local_pages.h"

namespace tavoro::window {
namespace {

using platform::win::to_wide;

HRESULT give(std::wstring_view text, LPWSTR* value) {
  *value = com::give_text(text);
  return *value != nullptr ? S_OK : E_OUTOFMEMORY;
}

// The page scheme, registered as a scheme with a host and treated as secure.
class SchemeRegistration final : public com::Object<ICoreWebView2CustomSchemeRegistration> {
 public:
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override { return give(to_wide(page_scheme), name); }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* secure) override {
    *secure = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* authority) override {
    *authority = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }
};

class EnvironmentOptions final : public com::Object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
 public:
  EnvironmentOptions() : m_scheme(com::make<SchemeRegistration>()) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return give(L"", value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return give(CORE_WEBVIEW_TARGET_PRODUCT_VERSION, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    *allow = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    auto** list = static_cast<ICoreWebView2CustomSchemeRegistration**>(::CoTaskMemAlloc(sizeof(void*)));
    if (list == nullptr) return E_OUTOFMEMORY;
    list[0] = m_scheme.Get();
    list[0]->AddRef();
    *count = 1;
    *out = list;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32, ICoreWebView2CustomSchemeRegistration**) override {
    return E_NOTIMPL;
  }

 private:
  com::ComPtr<SchemeRegistration> m_scheme;
};

}  // namespace

com::ComPtr<ICoreWebView2EnvironmentOptions> environment_options() {
  com::ComPtr<ICoreWebView2EnvironmentOptions> options;
  options.Attach(new EnvironmentOptions());
  return options;
}

WebViewEnvironmentFactory system_web_view_environment() {
  return [](const std::wstring& user_data_folder, ICoreWebView2EnvironmentOptions* options,
            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) -> HRESULT {
    using Create = HRESULT(STDAPICALLTYPE*)(PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*,
                                            ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
    auto folder = platform::executable_folder();
    if (!folder) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    auto entry = platform::module_symbol(*folder / "WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
    if (!entry) {
      log::error(log::target::window, "WebView2Loader.dll could not be loaded: {}", entry.error().text);
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    return reinterpret_cast<Create>(*entry)(nullptr, user_data_folder.empty() ? nullptr : user_data_folder.c_str(),
                                            options, done);
  };
}

}  // namespace tavoro::window
