#include "shell/webview2/loader.h"

#include <filesystem>

#include "platform/paths.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

namespace kestrava::shell {

const wchar_t kWebView2ClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

namespace {

namespace fs = std::filesystem;

// Loads a library with its own folder searched for what it depends on.
template <class Fn>
Fn load_entry(const fs::path& library, const char* entry) {
  std::error_code error;
  if (!fs::is_regular_file(library, error)) return nullptr;
  HMODULE module = LoadLibraryExW(library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) return nullptr;
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, entry)));
  if (fn == nullptr) FreeLibrary(module);
  return fn;
}

// The runtime folder that `root`'s registry names, or an empty path.
fs::path registered_folder(HKEY root) {
  platform::UniqueHkey key;
  if (RegOpenKeyExW(root, kWebView2ClientStateKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY,
                    key.out()) != ERROR_SUCCESS)
    return {};
  wchar_t folder[MAX_PATH * 2] = {};
  DWORD size = sizeof folder;
  if (RegGetValueW(key.get(), nullptr, L"EBWebView", RRF_RT_REG_SZ, nullptr, folder, &size) !=
      ERROR_SUCCESS)
    return {};
  return fs::path(folder);
}

}  // namespace

HRESULT WebView2Runtime::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  if (loader_entry_ != nullptr)
    return loader_entry_(nullptr, user_data_folder.c_str(), nullptr, handler);
  return runtime_entry_(true, kWebView2InstalledRuntime, user_data_folder.c_str(), nullptr,
                        handler);
}

Result<WebView2Runtime> find_webview2_runtime() {
  WebView2Runtime runtime;
  if (std::optional<fs::path> dir = platform::executable_dir()) {
    runtime.loader_entry_ = load_entry<CreateCoreWebView2EnvironmentWithOptionsFn>(
        *dir / L"WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
    if (runtime.loader_entry_ != nullptr) {
      runtime.description_ = "WebView2Loader.dll beside the program";
      return runtime;
    }
  }
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    const fs::path folder = registered_folder(root);
    if (folder.empty()) continue;
    runtime.runtime_entry_ = load_entry<CreateWebViewEnvironmentWithOptionsInternalFn>(
        folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll",
        "CreateWebViewEnvironmentWithOptionsInternal");
    if (runtime.runtime_entry_ != nullptr) {
      runtime.description_ = "WebView2 Runtime " + platform::narrow(folder.filename().wstring());
      return runtime;
    }
  }
  return Status::Error(
      "the Microsoft Edge WebView2 Runtime was not found: there is no WebView2Loader.dll beside "
      "the program and no installed runtime is registered");
}

}  // namespace kestrava::shell
