/*
 * Looks up Windows' message for an error code, trims its line end and appends the code, with
 * substitute text when there is no message.
 */
#include "platform/system_error.h"

#include <windows.h>

#include "platform/win_text.h"

namespace kestrava::platform {

namespace {

std::wstring format_message(DWORD code, DWORD language) {
  wchar_t buffer[2048];
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, language, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
  // On failure n is 0, so the caller gets an empty string and can read the reason from
  // GetLastError().
  return std::wstring(buffer, n);
}

}  // namespace

std::string system_error_text(int code) {
  const auto dword = static_cast<DWORD>(code);
  std::wstring message = format_message(dword, 0);
  if (message.empty() && GetLastError() == ERROR_RESOURCE_LANG_NOT_FOUND) {
    message = format_message(dword, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  }
  // Windows' texts end in CR LF; the period before it is part of the message.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r')) {
    message.pop_back();
  }
  // With no message found, -1 would give "OS Error 4294967295 (os error -1)": unsigned here,
  // signed in the suffix.
  if (message.empty()) message = L"OS Error " + std::to_wstring(dword);
  return narrow(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() { return system_error_text(static_cast<int>(GetLastError())); }

}  // namespace kestrava::platform
