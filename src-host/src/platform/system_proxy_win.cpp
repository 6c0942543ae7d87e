#include "platform/system_proxy.h"

#include <windows.h>
#include <wininet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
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

// WinINet's settings of the LAN connection (its per-connection options), which programs that
// already run take their proxy from. An empty text is an option that is not set.
struct Connection {
  DWORD flags = PROXY_TYPE_DIRECT;
  std::wstring server;
  std::wstring bypass;
  std::wstring autoconfig_url;
};

// The proxy flag and the two flags that take precedence over the server when set.
constexpr DWORD kDecidingFlags =
    PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT;

// WinINet's two option calls. The library is loaded when the switch first needs it rather
// than imported: an import runs WinINet's own start-up in every process of the program before
// main(), and under Wine the window's first page then never loaded. It stays loaded.
struct WinInet {
  decltype(&InternetQueryOptionW) query = nullptr;
  decltype(&InternetSetOptionW) set = nullptr;
};

Result<WinInet> wininet() {
  static const HMODULE module =
      LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return Status::Error("WinINet could not be loaded");
  WinInet functions;
  functions.query = reinterpret_cast<decltype(&InternetQueryOptionW)>(
      reinterpret_cast<void*>(GetProcAddress(module, "InternetQueryOptionW")));
  functions.set = reinterpret_cast<decltype(&InternetSetOptionW)>(
      reinterpret_cast<void*>(GetProcAddress(module, "InternetSetOptionW")));
  if (!functions.query || !functions.set) return Status::Error("WinINet lacks its option calls");
  return functions;
}

std::wstring take_text(wchar_t* text) {
  if (text == nullptr) return {};
  std::wstring copy(text);
  GlobalFree(text);
  return copy;
}

Result<Connection> query_connection() {
  INTERNET_PER_CONN_OPTIONW options[3] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.dwOptionCount = static_cast<DWORD>(std::size(options));
  list.pOptions = options;
  DWORD size = sizeof list;
  Result<WinInet> api = wininet();
  if (!api.ok()) return api.status();
  if (!api->query(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
    return Status::Error(last_system_error_text()).prefixed("read the internet settings");
  }
  Connection connection;
  connection.flags = options[0].Value.dwValue;
  connection.server = take_text(options[1].Value.pszValue);
  connection.bypass = take_text(options[2].Value.pszValue);
  return connection;
}

// Writes the `which` options of `connection` (INTERNET_PER_CONN_* numbers).
Status set_connection(const Connection& connection, std::initializer_list<DWORD> which) {
  std::vector<INTERNET_PER_CONN_OPTIONW> options;
  for (DWORD option : which) {
    INTERNET_PER_CONN_OPTIONW o = {};
    o.dwOption = option;
    const std::wstring* text = option == INTERNET_PER_CONN_PROXY_SERVER   ? &connection.server
                               : option == INTERNET_PER_CONN_PROXY_BYPASS ? &connection.bypass
                               : option == INTERNET_PER_CONN_AUTOCONFIG_URL
                                   ? &connection.autoconfig_url
                                   : nullptr;
    if (text == nullptr) {
      o.Value.dwValue = connection.flags;
    } else if (!text->empty()) {
      o.Value.pszValue = const_cast<wchar_t*>(text->c_str());
    }
    options.push_back(o);
  }
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  Result<WinInet> api = wininet();
  if (!api.ok()) return api.status();
  if (!api->set(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
    return Status::Error(last_system_error_text()).prefixed("write the internet settings");
  }
  return Status::OK();
}

// Tells the programs that use WinINet to take the new settings, then reads them back: the
// switch is done only when what decides over a connection reads as written. The two
// notifications' own results are not looked at; the reading back is the proof. A bit read back
// that was not written fails (an automatic detection that stayed on would take precedence); a
// written one may read back unset where the store does not keep it (Wine keeps neither
// automatic detection nor the configuration address), and the server and bypass list count
// only while the proxy flag is on.
Status notify_and_confirm(const Connection& written) {
  if (Result<WinInet> api = wininet(); api.ok()) {
    api->set(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
    api->set(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
  }
  Result<Connection> read = query_connection();
  if (!read.ok()) return read.status();
  const DWORD proxy = written.flags & PROXY_TYPE_PROXY;
  bool same = (read->flags & kDecidingFlags & ~written.flags) == 0 &&
              (read->flags & PROXY_TYPE_PROXY) == proxy;
  if (same && proxy) same = read->server == written.server && read->bypass == written.bypass;
  if (same) return Status::OK();
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%lx", static_cast<unsigned long>(read->flags));
  return Status::Error(
      std::string("the internet settings read back otherwise than written (flags ") + flags +
      ", proxy server \"" + narrow(read->server) + "\")");
}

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

// A text value's characters without its terminating zero units; empty when it is not text.
std::wstring text_of(const std::optional<RawValue>& value) {
  if (!value || (value->type != REG_SZ && value->type != REG_EXPAND_SZ)) return {};
  std::wstring text(value->bytes.size() / sizeof(wchar_t), L'\0');
  memcpy(text.data(), value->bytes.data(), text.size() * sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

std::optional<DWORD> dword_of(const std::optional<RawValue>& value) {
  if (!value || value->type != REG_DWORD || value->bytes.size() != sizeof(DWORD)) {
    return std::nullopt;
  }
  DWORD number = 0;
  memcpy(&number, value->bytes.data(), sizeof number);
  return number;
}

// The registry values that capture_system_proxy records, ProxyEnable last so that it is put
// back after the addresses it enables.
constexpr const wchar_t* kRecordedValues[] = {L"ProxyServer", L"ProxyOverride", L"AutoConfigURL",
                                              L"ProxyEnable"};
// The record's line for WinINet's connection flags, which no registry value holds on its own
// (automatic detection lives only there). Records made before it was added lack the line.
constexpr const wchar_t* kConnectionFlags = L"ConnectionFlags";

struct Record {
  std::vector<std::pair<std::wstring, std::optional<RawValue>>> values;
  std::optional<DWORD> connection_flags;

  const std::optional<RawValue>* find(std::wstring_view name) const {
    for (const auto& [n, value] : values) {
      if (n == name) return &value;
    }
    return nullptr;
  }
  std::wstring text(std::wstring_view name) const {
    const std::optional<RawValue>* value = find(name);
    return value ? text_of(*value) : std::wstring();
  }
};

// One line per value: its name, then "-" when it is not set, or its type and its bytes in
// hexadecimal, so that it is put back byte for byte.
void append_line(std::string& record, const wchar_t* name, const std::optional<RawValue>& value) {
  record += narrow(name);
  if (value) {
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

Result<Record> parse_record(const std::string& captured) {
  Record record;
  std::istringstream lines(captured);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, type, hex;
    fields >> name >> type >> hex;
    const std::wstring wide = widen(name);
    bool known = wide == kConnectionFlags;
    for (const wchar_t* n : kRecordedValues) known = known || wide == n;
    if (!known) return Status::Error("the recorded proxy settings name " + name);
    if (type == "-" && wide != kConnectionFlags) {
      record.values.emplace_back(wide, std::nullopt);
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
    if (whole && wide == kConnectionFlags) {
      record.connection_flags = dword_of(value);
      whole = record.connection_flags.has_value();
    }
    if (!whole) return Status::Error("the recorded proxy settings are damaged");
    if (wide != kConnectionFlags) record.values.emplace_back(wide, std::move(value));
  }
  return record;
}

// The connection as the record has it. A record without the flags (made before they were
// recorded, when the switch left them alone) gets them from its registry values, and automatic
// detection as it is now.
Result<Connection> connection_of(const Record& record) {
  Connection connection;
  connection.server = record.text(L"ProxyServer");
  connection.bypass = record.text(L"ProxyOverride");
  connection.autoconfig_url = record.text(L"AutoConfigURL");
  if (record.connection_flags) {
    connection.flags = *record.connection_flags;
    return connection;
  }
  Result<Connection> now = query_connection();
  if (!now.ok()) return now.status();
  connection.flags = PROXY_TYPE_DIRECT | (now->flags & PROXY_TYPE_AUTO_DETECT);
  const std::optional<RawValue>* enable = record.find(L"ProxyEnable");
  if (enable && dword_of(*enable).value_or(0) != 0) connection.flags |= PROXY_TYPE_PROXY;
  if (!connection.autoconfig_url.empty()) connection.flags |= PROXY_TYPE_AUTO_PROXY_URL;
  return connection;
}

constexpr const wchar_t* kRunOnce = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

std::wstring run_once_name() { return widen(product::kIdentifier) + L"-restore-proxy"; }

}  // namespace

Status write_system_proxy(bool enable) {
  UniqueHkey key;
  LSTATUS status = open_settings(key);
  if (status == ERROR_SUCCESS) status = write_values(key.get(), enable);
  if (status != ERROR_SUCCESS) return error_of(status);
  if (enable) {
    const Connection ours{PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY,
                          std::wstring(kProxyServer),
                          std::wstring(kBypassList),
                          {}};
    Status s = set_connection(ours, {INTERNET_PER_CONN_FLAGS, INTERNET_PER_CONN_PROXY_SERVER,
                                     INTERNET_PER_CONN_PROXY_BYPASS});
    return s.ok() ? notify_and_confirm(ours) : s;
  }
  // Off clears only the proxy flag: an automatic configuration of the user's stays as it is.
  Result<Connection> off = query_connection();
  if (!off.ok()) return off.status();
  off->flags = (off->flags & ~PROXY_TYPE_PROXY) | PROXY_TYPE_DIRECT;
  Status s = set_connection(*off, {INTERNET_PER_CONN_FLAGS});
  return s.ok() ? notify_and_confirm(*off) : s;
}

Result<std::string> capture_system_proxy() {
  UniqueHkey key;
  if (LSTATUS status = open_settings(key); status != ERROR_SUCCESS) return error_of(status);
  Result<Connection> connection = query_connection();
  if (!connection.ok()) return connection.status();
  std::string record;
  for (const wchar_t* name : kRecordedValues) append_line(record, name, read_raw(key.get(), name));
  RawValue flags{REG_DWORD, std::vector<BYTE>(sizeof(DWORD))};
  memcpy(flags.bytes.data(), &connection->flags, sizeof(DWORD));
  append_line(record, kConnectionFlags, flags);
  return record;
}

// WinINet's options are written first and the registry values after them: writing the options
// also rewrites the values in WinINet's own form (a value the user never had may come back
// empty), and the values then stand exactly as recorded.
Status put_back_system_proxy(const std::string& captured) {
  Result<Record> record = parse_record(captured);
  if (!record.ok()) return record.status();
  UniqueHkey key;
  if (LSTATUS status = open_settings(key); status != ERROR_SUCCESS) return error_of(status);
  Result<Connection> connection = connection_of(*record);
  if (!connection.ok()) return connection.status();
  if (Status s = set_connection(*connection,
                                {INTERNET_PER_CONN_FLAGS, INTERNET_PER_CONN_PROXY_SERVER,
                                 INTERNET_PER_CONN_PROXY_BYPASS, INTERNET_PER_CONN_AUTOCONFIG_URL});
      !s.ok()) {
    return s;
  }
  LSTATUS status = ERROR_SUCCESS;
  for (const auto& [name, value] : record->values) {
    if (!value) {
      status = RegDeleteValueW(key.get(), name.c_str());
      if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
    } else {
      status = RegSetValueExW(key.get(), name.c_str(), 0, value->type, value->bytes.data(),
                              static_cast<DWORD>(value->bytes.size()));
    }
    if (status != ERROR_SUCCESS) return error_of(status);
  }
  return notify_and_confirm(*connection);
}

Status check_system_proxy_record(const std::string& captured) {
  return parse_record(captured).status();
}

bool system_proxy_is_ours() {
  UniqueHkey key;
  if (open_settings(key) != ERROR_SUCCESS) return false;
  return dword_of(read_raw(key.get(), L"ProxyEnable")) == 1u &&
         text_of(read_raw(key.get(), L"ProxyServer")) == kProxyServer;
}

Status set_put_back_at_login(bool present) {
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

bool put_back_at_login_is_set() {
  UniqueHkey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunOnce, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    return false;
  }
  return RegQueryValueExW(key.get(), run_once_name().c_str(), nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

}  // namespace kestrava::platform
