// Small COM helpers for the WebView2 backend and the tests' stand-in web view: a reference-
// counted object answering for a list of interfaces, and event or completion handlers made from
// a function. The count is atomic (any thread); the web view calls handlers on the thread that
// created it, the main thread.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include <wrl/client.h>

#include "webview2_uuids.h"

namespace tavoro::window::com {

using Microsoft::WRL::ComPtr;

// The interface a class stands for: itself, or the interface a stand-in base implements
// ("using Implemented = ICoreWebView2Settings3;", which also answers for the interfaces it
// extends through "static bool implements(REFIID)").
template <class T>
struct interface_of {
  using type = T;
};
template <class T>
requires requires { typename T::Implemented; }
struct interface_of<T> {
  using type = typename T::Implemented;
};

// COM interfaces have no virtual destructor: an object is only ever destroyed by its own Release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

template <class... Interfaces>
class Object : public Interfaces... {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (id == __uuidof(IUnknown)) *out = static_cast<IUnknown*>(static_cast<First*>(this));
    ((*out == nullptr && answers_for<Interfaces>(id)
          ? (*out = static_cast<typename interface_of<Interfaces>::type*>(this), true)
          : false) ||
     ...);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_references; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_references;
    if (left == 0) delete this;
    return left;
  }

 protected:
  virtual ~Object() = default;

 private:
  // A stand-in base answers for the interfaces its interface extends as well.
  template <class T>
  static bool answers_for(REFIID id) {
    if constexpr (requires { T::implements(id); }) {
      return T::implements(id);
    } else {
      return id == __uuidof(T);
    }
  }
  template <class T, class...>
  struct first {
    using type = T;
  };
  using First = typename first<Interfaces...>::type;
  std::atomic<ULONG> m_references{1};
};

// A new object, owned by the pointer returned.
template <class T, class... Arguments>
ComPtr<T> make(Arguments&&... arguments) {
  ComPtr<T> object;
  object.Attach(new T(std::forward<Arguments>(arguments)...));
  return object;
}

template <class Interface, class Method = decltype(&Interface::Invoke)>
class Handler;

// A handler of the SDK's kind (an interface with one Invoke method) that calls a function.
template <class Interface, class Owner, class... Arguments>
class Handler<Interface, HRESULT (Owner::*)(Arguments...)> final : public Object<Interface> {
 public:
  explicit Handler(std::function<HRESULT(Arguments...)> function) : m_function(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Arguments... arguments) override { return m_function(arguments...); }

 private:
  std::function<HRESULT(Arguments...)> m_function;
};

#pragma GCC diagnostic pop

template <class Interface, class Function>
ComPtr<Interface> handler(Function&& function) {
  ComPtr<Interface> made;
  made.Attach(new Handler<Interface>(std::forward<Function>(function)));
  return made;
}

// A text the SDK handed over (CoTaskMemAlloc'd), as UTF-16; freed here.
inline std::wstring take_text(LPWSTR text) {
  std::wstring taken = text != nullptr ? text : L"";
  ::CoTaskMemFree(text);
  return taken;
}

// A copy of `text` for the SDK to own and free.
inline LPWSTR give_text(std::wstring_view text) {
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  text.copy(copy, text.size());
  copy[text.size()] = L'\0';
  return copy;
}

}  // namespace tavoro::window::com
