// Where the WebView2 runtime comes from: a WebView2Loader.dll beside the program if there
// is one; otherwise, in the WebView2 loader's documented order, a fixed-version runtime the
// administrator names (WEBVIEW2_BROWSER_EXECUTABLE_FOLDER, or the BrowserExecutableFolder
// policy), then the runtimes Edge's updater registers: the WebView2 Runtime, Beta, Dev and
// Canary, in reverse when WEBVIEW2_RELEASE_CHANNEL_PREFERENCE (or its policy) is 1.
#pragma once

#include <string>

#include "base/status.h"
#include "shell/webview2/webview2_api.h"

namespace kestrava::shell {

class WebView2Runtime {
 public:
  // Starts creating an environment whose storage lives in `user_data_folder`, unless
  // WEBVIEW2_USER_DATA_FOLDER names another, as the loader allows; `handler` runs later, on
  // this thread, through its message loop.
  HRESULT create_environment(
      const std::wstring& user_data_folder,
      ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const;

  // Which runtime this is, for messages.
  const std::string& description() const { return description_; }

 private:
  friend Result<WebView2Runtime> find_webview2_runtime();

  CreateCoreWebView2EnvironmentWithOptionsFn loader_entry_ = nullptr;
  CreateWebViewEnvironmentWithOptionsInternalFn runtime_entry_ = nullptr;
  int runtime_kind_ = kWebView2InstalledRuntime;
  std::string description_;
};

// Finds and loads a runtime. Loaded libraries stay loaded for the life of the process.
// The failure says what is missing.
Result<WebView2Runtime> find_webview2_runtime();

}  // namespace kestrava::shell
