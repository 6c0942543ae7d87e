#include "platform/paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <sstream>

namespace kestrava::platform {

namespace fs = std::filesystem;

const char* engine_file_name() { return "sing-box.exe"; }

std::optional<fs::path> executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return fs::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::optional<fs::path> executable_dir() {
  std::optional<fs::path> exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

namespace {

std::optional<fs::path> system_folder(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH];
  UINT n = query(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return fs::path(std::wstring(buffer, n));
}

std::wstring environment_path() {
  DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(L"PATH", value.data(), n);
  value.resize(n);
  return value;
}

}  // namespace

std::vector<fs::path> program_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto exe = executable_dir()) dirs.push_back(*exe);
  if (auto system = system_folder(GetSystemDirectoryW)) dirs.push_back(*system);
  if (auto windows = system_folder(GetWindowsDirectoryW)) dirs.push_back(*windows);
  std::wstringstream entries(environment_path());
  for (std::wstring entry; std::getline(entries, entry, L';');) {
    if (entry.size() >= 2 && entry.front() == L'"' && entry.back() == L'"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    // Relative entries would resolve against the current folder, which is not searched.
    if (!entry.empty() && fs::path(entry).is_absolute()) dirs.emplace_back(entry);
  }
  return dirs;
}

std::optional<fs::path> local_data_root() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<fs::path> result;
  if (SUCCEEDED(hr) && folder != nullptr) result = fs::path(folder);
  CoTaskMemFree(folder);
  return result;
}

}  // namespace kestrava::platform
