// What the Windows status icon (status_icon_win.cpp) and the notification area say to each
// other: the icon's window class and number, and the messages the icon's window takes.
#pragma once

#include <windows.h>

#include <string>

#include "platform/win_text.h"

namespace kestrava::shell {

// The class of the icon's window: the identifier the icon is made for, and a suffix.
inline std::wstring status_window_class(const std::string& identifier) {
  return platform::widen(identifier) + L".status";
}
// The icon's number among the window's icons.
constexpr UINT kStatusIconId = 1;
// The message the notification area sends the window for the icon's events.
constexpr UINT kStatusIconMessage = WM_APP + 1;
// The menu's commands, as WM_COMMAND brings them to the window.
constexpr UINT kShowCommand = 1;
constexpr UINT kQuitCommand = 2;

}  // namespace kestrava::shell
