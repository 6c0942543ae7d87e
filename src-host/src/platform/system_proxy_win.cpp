#include "platform/system_proxy.h"

#include <windows.h>

#include <string_view>

#include "platform/system_error.h"
#include "platform/win_handles.h"

namespace kestrava::platform {

namespace {

constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr std::wstring_view kProxyServer = product::kListenerWide;
constexpr std::wstring_view kBypassList =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    L"172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    L"192.168.*;<local>";
static_assert(kBypassList.size() == 182);

LSTATUS set_dword(HKEY key, const wchar_t* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

// The size counts the terminating zero unit: 2 * (characters + 1) bytes.
LSTATUS set_text(HKEY key, const wchar_t* name, std::wstring_view text) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

LSTATUS write_values(HKEY key, bool enable) {
  if (!enable) return set_dword(key, L"ProxyEnable", 0);
  LSTATUS status = set_dword(key, L"ProxyEnable", 1);
  if (status == ERROR_SUCCESS) status = set_text(key, L"ProxyServer", kProxyServer);
  if (status == ERROR_SUCCESS) status = set_text(key, L"ProxyOverride", kBypassList);
  return status;
}

}  // namespace

Status apply_system_proxy(bool enable) {
  UniqueHkey key;
  DWORD disposition = 0;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr,
                                   REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.out(),
                                   &disposition);
  if (status == ERROR_SUCCESS) status = write_values(key.get(), enable);
  if (status != ERROR_SUCCESS) return Status::Error(system_error_text(static_cast<int>(status)));
  return Status::OK();
}

}  // namespace kestrava::platform
