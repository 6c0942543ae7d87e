#include "shell/webview2/window_class_win.h"

#include "platform/system_error.h"

namespace kestrava::shell {
namespace {

HICON program_icon(HINSTANCE instance, int width_metric, int height_metric) {
  return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kProgramIcon), IMAGE_ICON,
                                       GetSystemMetrics(width_metric),
                                       GetSystemMetrics(height_metric), LR_DEFAULTCOLOR));
}

}  // namespace

Status register_window_class(const std::wstring& name, WNDPROC procedure, WindowLook look) {
  const HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = procedure;
  window_class.hInstance = instance;
  window_class.lpszClassName = name.c_str();
  if (look == WindowLook::kFramed) {
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    window_class.hIcon = program_icon(instance, SM_CXICON, SM_CYICON);
    window_class.hIconSm = program_icon(instance, SM_CXSMICON, SM_CYSMICON);
  }
  if (RegisterClassExW(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS)
    return Status::OK();
  return Status::Error(platform::last_system_error_text());
}

HWND create_message_window(const std::wstring& name) {
  return CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

}  // namespace kestrava::shell
