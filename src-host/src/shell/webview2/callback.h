// COM objects for the handlers the shell hands to the WebView2 runtime: each answers for
// IUnknown and its one interface and forwards Invoke to a function.
#pragma once

#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <utility>

#include "shell/webview2/webview2_api.h"

namespace kestrava::shell {

using Microsoft::WRL::ComPtr;

template <class Interface, class... Args>
class Callback final : public Interface {
 public:
  explicit Callback(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(Interface)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

 private:
  std::atomic<ULONG> references_{1};
  std::function<HRESULT(Args...)> fn_;
};

// A handler object holding its one reference.
template <class Interface, class... Args>
ComPtr<Interface> callback(std::type_identity_t<std::function<HRESULT(Args...)>> fn) {
  ComPtr<Interface> object;
  object.Attach(new Callback<Interface, Args...>(std::move(fn)));
  return object;
}

}  // namespace kestrava::shell
