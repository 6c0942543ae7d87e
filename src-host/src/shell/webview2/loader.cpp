#include "shell/webview2/loader.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/paths.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

namespace kestrava::shell {

namespace {

namespace fs = std::filesystem;

// The channels whose runtimes Edge's updater registers, most stable first, each under
// SOFTWARE\Microsoft\EdgeUpdate\ClientState\<its id> (value "EBWebView", the version folder).
struct Channel {
  const char* name;
  const wchar_t* id;
};
constexpr Channel kChannels[] = {
    {"WebView2 Runtime", L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"},
    {"Beta", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"},
    {"Dev", L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"},
    {"Canary", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"},
};
constexpr wchar_t kClientStateRoot[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
// The administrator's overrides the WebView2 loader honours: an environment variable, else a
// policy value under this key (HKLM, then HKCU) named for the program, or "*" for all.
constexpr wchar_t kPolicyRoot[] = L"SOFTWARE\\Policies\\Microsoft\\Edge\\WebView2\\";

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

std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const wchar_t* name,
                                          REGSAM view) {
  platform::UniqueHkey opened;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, opened.out()) != ERROR_SUCCESS)
    return std::nullopt;
  wchar_t value[MAX_PATH * 2] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(opened.get(), nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(value);
}

std::optional<std::wstring> environment_text(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  if (length == 0 || length >= MAX_PATH * 2) return std::nullopt;
  return std::wstring(value);
}

// An override: the environment variable, else the policy value for this program or for all.
std::optional<std::wstring> override_of(const wchar_t* variable, const wchar_t* policy) {
  if (auto value = environment_text(variable)) return value;
  const std::optional<fs::path> program = platform::executable_path();
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const std::wstring name :
         {program ? program->filename().wstring() : L"*", std::wstring(L"*")}) {
      if (auto value = registry_text(root, std::wstring(kPolicyRoot) + policy, name.c_str(), 0))
        return value;
    }
  }
  return std::nullopt;
}

fs::path client_library(const fs::path& version_folder) {
  return version_folder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
}

}  // namespace

HRESULT WebView2Runtime::create_environment(
    const std::wstring& user_data_folder,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) const {
  if (loader_entry_ != nullptr)
    return loader_entry_(nullptr, user_data_folder.c_str(), nullptr, handler);
  // The loader lets WEBVIEW2_USER_DATA_FOLDER stand in for the program's folder (a relative
  // one beside the program); the runtime's own entry is called as the loader would call it.
  fs::path folder = environment_text(L"WEBVIEW2_USER_DATA_FOLDER").value_or(user_data_folder);
  if (const std::optional<fs::path> dir = platform::executable_dir(); folder.is_relative() && dir)
    folder = *dir / folder;
  return runtime_entry_(true, runtime_kind_, folder.c_str(), nullptr, handler);
}

Result<WebView2Runtime> find_webview2_runtime() {
  WebView2Runtime runtime;
  const std::optional<fs::path> dir = platform::executable_dir();
  // A loader beside the program searches by itself.
  if (dir) {
    runtime.loader_entry_ = load_entry<CreateCoreWebView2EnvironmentWithOptionsFn>(
        *dir / L"WebView2Loader.dll", "CreateCoreWebView2EnvironmentWithOptions");
    if (runtime.loader_entry_ != nullptr) {
      runtime.description_ = "WebView2Loader.dll beside the program";
      return runtime;
    }
  }
  // Then the loader's own order: a fixed-version runtime the administrator names, ...
  if (std::optional<std::wstring> named =
          override_of(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", L"BrowserExecutableFolder")) {
    fs::path folder(*named);
    if (folder.is_relative() && dir) folder = *dir / folder;
    runtime.runtime_entry_ = load_entry<CreateWebViewEnvironmentWithOptionsInternalFn>(
        client_library(folder), "CreateWebViewEnvironmentWithOptionsInternal");
    if (runtime.runtime_entry_ == nullptr)
      return Status::Error("the Microsoft Edge WebView2 Runtime named as the browser folder (" +
                           platform::narrow(folder.wstring()) + ") cannot be loaded");
    runtime.runtime_kind_ = kWebView2FixedVersionRuntime;
    runtime.description_ = "WebView2 Runtime in " + platform::narrow(folder.wstring());
    return runtime;
  }
  // ... then the installed channels, most stable first unless the preference reverses them,
  // each for the machine, then for the user.
  std::vector<Channel> channels(std::begin(kChannels), std::end(kChannels));
  if (override_of(L"WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", L"ReleaseChannelPreference") ==
      std::optional<std::wstring>(L"1"))
    std::reverse(channels.begin(), channels.end());
  for (const Channel& channel : channels) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      const std::optional<std::wstring> folder = registry_text(
          root, std::wstring(kClientStateRoot) + channel.id, L"EBWebView", KEY_WOW64_32KEY);
      if (!folder || folder->empty()) continue;
      runtime.runtime_entry_ = load_entry<CreateWebViewEnvironmentWithOptionsInternalFn>(
          client_library(*folder), "CreateWebViewEnvironmentWithOptionsInternal");
      if (runtime.runtime_entry_ == nullptr) continue;
      runtime.runtime_kind_ = kWebView2InstalledRuntime;
      runtime.description_ = std::string(channel.name) + " " +
                             platform::narrow(fs::path(*folder).filename().wstring());
      return runtime;
    }
  }
  return Status::Error(
      "the Microsoft Edge WebView2 Runtime was not found: there is no WebView2Loader.dll beside "
      "the program and no installed runtime is registered");
}

}  // namespace kestrava::shell
