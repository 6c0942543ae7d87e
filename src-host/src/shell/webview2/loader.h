// Where the WebView2 runtime comes from: a WebView2Loader.dll beside the program if there
// is one, otherwise the installed (Evergreen) runtime that Edge's updater registers.
#pragma once

#include <string>

#include "base/status.h"
#include "shell/webview2/webview2_api.h"

namespace kestrava::shell {

class WebView2Runtime {
 public:
  // Starts creating an environment whose storage lives in `user_data_folder`; `handler`
  // runs later, on this thread, through its message loop.
  HRESULT create_environment(const std::wstring& user_data_folder,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

  // Which runtime this is, for messages.
  const std::string& description() const { return description_; }

 private:
  friend Result<WebView2Runtime> find_webview2_runtime();

  CreateCoreWebView2EnvironmentWithOptionsFn loader_entry_ = nullptr;
  CreateWebViewEnvironmentWithOptionsInternalFn runtime_entry_ = nullptr;
  std::string description_;
};

// The registry key under which Edge's updater names the installed runtime's folder (value
// "EBWebView", in the 32-bit view of HKLM, then of HKCU); the folder's last component is
// the runtime's version.
extern const wchar_t kWebView2ClientStateKey[];

// Finds and loads a runtime. Loaded libraries stay loaded for the life of the process.
// The failure says what is missing.
Result<WebView2Runtime> find_webview2_runtime();

}  // namespace kestrava::shell
