// The program's icon in the notification area (Shell_NotifyIconW). It lives on a hidden
// top-level window of its own: only top-level windows hear Explorer's "TaskbarCreated", on
// which the icon is added again after Explorer has restarted. A click shows the windows; the
// menu holds the state line, the show entry and the quit entry.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "base/status.h"
#include "platform/win_text.h"
#include "shell/backend.h"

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

class StatusIcon {
 public:
  struct Actions {
    std::function<void()> show;
    std::function<void()> quit;
  };

  StatusIcon(StatusIconSetup setup, Actions actions);
  ~StatusIcon();
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Makes the window and adds the icon. Without a notification area yet (Explorer still
  // starting) the icon comes once Explorer announces itself.
  Status add();
  // The state line, and the icon's look: the window's icon while connected, greyed when not.
  void show(const StatusLine& line);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  // NIM_ADD or NIM_MODIFY with the icon's present look and tip.
  bool notify(DWORD action);
  void open_menu(POINT at);

  const StatusIconSetup setup_;
  const Actions actions_;
  StatusLine line_;
  HWND window_ = nullptr;
  UINT taskbar_created_ = 0;
  HICON connected_icon_ = nullptr;
  HICON idle_icon_ = nullptr;
};

}  // namespace kestrava::shell
