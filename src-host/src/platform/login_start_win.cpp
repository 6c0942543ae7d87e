#include "platform/login_start.h"

// The IP helper's declarations need the socket headers before them (a block of their own, so
// that the order stays).
#include <winsock2.h>
#include <ws2ipdef.h>

#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/product.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win_handles.h"
#include "platform/win_text.h"

namespace kestrava::platform {

namespace {

constexpr const wchar_t* kRun = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring run_name() { return widen(product::kIdentifier); }

Status error_of(LSTATUS status) {
  if (status != ERROR_SUCCESS) return Status::Error(system_error_text(static_cast<int>(status)));
  return Status::OK();
}

}  // namespace

Status set_start_at_login(bool present) {
  UniqueHkey key;
  DWORD disposition = 0;
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_ALL_ACCESS, nullptr, key.out(), &disposition);
  if (status != ERROR_SUCCESS) return error_of(status);
  const std::wstring name = run_name();
  if (!present) {
    status = RegDeleteValueW(key.get(), name.c_str());
    return error_of(status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status);
  }
  std::optional<std::filesystem::path> program = executable_path();
  if (!program) return Status::Error("the program's own path is unknown");
  const std::wstring command = L"\"" + program->wstring() + L"\" " + widen(kHiddenArgument);
  return error_of(RegSetValueExW(key.get(), name.c_str(), 0, REG_SZ,
                                 reinterpret_cast<const BYTE*>(command.c_str()),
                                 static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))));
}

bool start_at_login_is_set() {
  UniqueHkey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRun, 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
    return false;
  }
  return RegQueryValueExW(key.get(), run_name().c_str(), nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

bool network_available() {
  // The IPv4 routing table: sized by a first call, read by a second.
  ULONG size = 0;
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return false;
  std::vector<unsigned char> buffer(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
  if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return false;
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    if (table->table[i].dwForwardDest == 0 && table->table[i].dwForwardMask == 0) return true;
  }
  return false;
}

}  // namespace kestrava::platform
