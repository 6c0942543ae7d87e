#include <windows.h>

#include <string>

#include "base/product.h"
#include "host_support.h"

namespace kestrava::test {

namespace {

// WAIT_OBJECT_0 once the process has ended; nothing when it no longer exists at all.
std::optional<DWORD> wait_state(long pid) {
  HANDLE process =
      OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return std::nullopt;
  DWORD state = WaitForSingleObject(process, 0);
  CloseHandle(process);
  return state;
}

}  // namespace

bool process_running(long pid) {
  auto state = wait_state(pid);
  return state && *state == WAIT_TIMEOUT;
}

// An ended process needs no collecting on Windows.
bool process_gone(long pid) { return !process_running(pid); }

void prepare_test_process() {}

bool login_entry_present() {
  const std::string name = std::string(product::kIdentifier) + "-restore-proxy";
  return RegGetValueA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce",
                      name.c_str(), RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string start_at_login_command() {
  char value[4096];
  DWORD size = sizeof value;
  if (RegGetValueA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                   product::kIdentifier, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
    return {};
  return value;
}

}  // namespace kestrava::test
