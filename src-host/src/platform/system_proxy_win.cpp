#include "platform/system_proxy.h"

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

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

LSTATUS open_settings(UniqueHkey& key) {
  DWORD disposition = 0;
  return RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, REG_OPTION_NON_VOLATILE,
                         KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
}

Status error_of(LSTATUS status) {
  if (status != ERROR_SUCCESS) return Status::Error(system_error_text(static_cast<int>(status)));
  return Status::OK();
}

// What capture_system_proxy records, ProxyEnable last so that it is put back after the
// addresses it enables.
constexpr const wchar_t* kRecordedValues[] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL",
                                              L"ProxyEnable"};

// One value as it is stored: its type and its bytes; nothing when it is not set.
struct RawValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
};

std::optional<RawValue> read_raw(HKEY key, const wchar_t* name) {
  RawValue value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
    value.bytes.resize(size);
  }
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

constexpr const wchar_t* kRunOnce = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::wstring run_once_name() { return widen(product::kIdentifier) + L"-restore-proxy"; }

}  // namespace

Status apply_system_proxy(bool enable) {
  UniqueHkey key;
  LSTATUS status = open_settings(key);
  if (status == ERROR_SUCCESS) status = write_values(key.get(), enable);
  return error_of(status);
}

// One line per value: its name, then "-" when it is not set, or its type and its bytes in
// hexadecimal, so that it is put back byte for byte.
Result<std::string> capture_system_proxy() {
  UniqueHkey key;
  if (LSTATUS status = open_settings(key); status != ERROR_SUCCESS) return error_of(status);
  std::string record;
  for (const wchar_t* name : kRecordedValues) {
    record += narrow(name);
    if (std::optional<RawValue> value = read_raw(key.get(), name)) {
      record += " " + std::to_string(value->type) + " ";
      for (BYTE b : value->bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        record += hex;
      }
    } else {
      record += " -";
    }
    record += "\n";
  }
  return record;
}

Status restore_system_proxy(const std::string& captured) {
  struct Entry {
    std::wstring name;
    std::optional<RawValue> value;
  };
  std::vector<Entry> entries;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type, hex;
    fields >> name >> type >> hex;
    bool known = false;
    for (const wchar_t* n : kRecordedValues) known = known || widen(name) == n;
    if (!known) return Status::Error("the recorded proxy settings name " + name);
    if (type == "-") {
      entries.push_back({widen(name), std::nullopt});
      continue;
    }
    RawValue value;
    char* end = nullptr;
    value.type = static_cast<DWORD>(std::strtoul(type.c_str(), &end, 10));
    bool whole = !type.empty() && *end == '\0' && hex.size() % 2 == 0;
    for (size_t i = 0; whole && i < hex.size(); i += 2) {
      const std::string pair = hex.substr(i, 2);
      value.bytes.push_back(static_cast<BYTE>(std::strtoul(pair.c_str(), &end, 16)));
      whole = std::isxdigit(static_cast<unsigned char>(pair[0])) && *end == '\0';
    }
    if (!whole) return Status::Error("the recorded proxy settings are damaged");
    entries.push_back({widen(name), std::move(value)});
  }
  UniqueHkey key;
  LSTATUS status = open_settings(key);
  for (const Entry& e : entries) {
    if (status != ERROR_SUCCESS) break;
    if (!e.value) {
      status = RegDeleteValueW(key.get(), e.name.c_str());
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
      status = RegSetValueExW(key.get(), e.name.c_str(), 0, e.value->type, e.value->bytes.data(),
                              static_cast<DWORD>(e.value->bytes.size()));
    }
  }
  return error_of(status);
}

bool system_proxy_is_ours() {
  UniqueHkey key;
  if (open_settings(key) != ERROR_SUCCESS) return false;
  std::optional<RawValue> enable = read_raw(key.get(), L"ProxyEnable");
  std::optional<RawValue> server = read_raw(key.get(), L"ProxyServer");
  if (!enable || enable->type != REG_DWORD || enable->bytes.size() != sizeof(DWORD)) return false;
  DWORD on = 0;
  memcpy(&on, enable->bytes.data(), sizeof on);
  if (on != 1 || !server || server->type != REG_SZ) return false;
  std::wstring text(reinterpret_cast<const wchar_t*>(server->bytes.data()),
                    server->bytes.size() / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text == kProxyServer;
}

Status set_restore_at_login(bool present) {
  UniqueHkey key;
  DWORD disposition = 0;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRunOnce, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (status != ERROR_SUCCESS) return error_of(status);
  const std::wstring name = run_once_name();
  if (!present) {
    status = RegDeleteValueW(key.get(), name.c_str());
    return error_of(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status);
  }
  std::optional<std::filesystem::path> program = executable_path();
  if (!program) return Status::Error("the program's own path is unknown");
  const std::wstring command = L"\"" + program->wstring() + L"\" " + widen(kRestoreProxyArgument);
  return error_of(set_text(key.get(), name.c_str(), command));
}

}  // namespace kestrava::platform
