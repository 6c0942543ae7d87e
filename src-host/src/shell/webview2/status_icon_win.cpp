// The status icon on Windows (Shell_NotifyIconW). It lives on a hidden top-level window of
// its own: only top-level windows hear Explorer's "TaskbarCreated", on which the icon is added
// again after Explorer has restarted. A click, or the icon chosen with the keyboard, shows the
// windows; the right button opens the menu. Without a notification area yet (Explorer still
// starting) the icon comes once Explorer announces itself.
#include "shell/webview2/status_icon_win.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/system_error.h"
#include "shell/status_icon.h"
#include "shell/webview2/window_class_win.h"

namespace kestrava::shell {
namespace {

// A greyed icon keeps this share of each pixel's opacity.
constexpr unsigned kGreyedOpacityPercent = 60;

// The icon drawn from `rgba` (square, `side` pixels, 4 bytes each, top row first); greyed:
// each pixel's luminance only, and fainter.
HICON make_icon(const std::vector<std::uint8_t>& rgba, int side, bool greyed) {
  const auto pixels = static_cast<std::size_t>(side) * static_cast<std::size_t>(side);
  if (side <= 0 || rgba.size() < pixels * 4) return nullptr;
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = side;
  header.bV5Height = -side;  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, reinterpret_cast<const BITMAPINFO*>(&header),
                                   DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (color == nullptr) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels; ++i) {
    unsigned red = rgba[i * 4], green = rgba[i * 4 + 1], blue = rgba[i * 4 + 2];
    unsigned alpha = rgba[i * 4 + 3];
    if (greyed) {
      red = green = blue = (red * 77 + green * 150 + blue * 29) >> 8;
      alpha = alpha * kGreyedOpacityPercent / 100;
    }
    out[i * 4] = static_cast<std::uint8_t>(blue);
    out[i * 4 + 1] = static_cast<std::uint8_t>(green);
    out[i * 4 + 2] = static_cast<std::uint8_t>(red);
    out[i * 4 + 3] = static_cast<std::uint8_t>(alpha);
  }
  // With an alpha channel the mask is not drawn, but an icon needs one: all clear. Its rows
  // are whole 16-bit words.
  const std::vector<std::uint8_t> clear(static_cast<std::size_t>((side + 15) / 16 * 2 * side), 0);
  HBITMAP mask = CreateBitmap(side, side, 1, 1, clear.data());
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = mask != nullptr ? CreateIconIndirect(&info) : nullptr;
  if (mask != nullptr) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

}  // namespace

struct StatusIcon::Item {
  Item(StatusIconSetup setup, Actions actions)
      : setup(std::move(setup)), actions(std::move(actions)) {}
  ~Item();

  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);
  // NIM_ADD or NIM_MODIFY with the icon's present look and tip.
  bool notify(DWORD action);
  void open_menu(POINT at);

  const StatusIconSetup setup;
  const Actions actions;
  StatusLine line;
  HWND window = nullptr;
  UINT taskbar_created = 0;
  HICON connected_icon = nullptr;
  HICON idle_icon = nullptr;
};

StatusIcon::StatusIcon(StatusIconSetup setup, Actions actions)
    : item_(std::make_unique<Item>(std::move(setup), std::move(actions))) {}

StatusIcon::~StatusIcon() = default;

StatusIcon::Item::~Item() {
  if (window != nullptr) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = kStatusIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    DestroyWindow(window);
  }
  if (connected_icon != nullptr) DestroyIcon(connected_icon);
  if (idle_icon != nullptr) DestroyIcon(idle_icon);
}

Status StatusIcon::add() {
  Item& item = *item_;
  item.connected_icon = make_icon(item.setup.icon_rgba, item.setup.icon_side, false);
  item.idle_icon = make_icon(item.setup.icon_rgba, item.setup.icon_side, true);
  if (item.connected_icon == nullptr || item.idle_icon == nullptr)
    return Status::Error("cannot draw the status icon: " + platform::last_system_error_text());

  const std::wstring window_class = status_window_class(item.setup.identifier);
  if (Status s = register_window_class(window_class, &Item::window_proc); !s.ok())
    return Status::Error("cannot register the status icon's window: " + s.message());
  // Never shown, and kept out of the task bar should anything show it.
  item.window = CreateWindowExW(WS_EX_TOOLWINDOW, window_class.c_str(),
                                platform::widen(item.setup.title).c_str(), WS_POPUP, 0, 0, 0, 0,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (item.window == nullptr)
    return Status::Error("cannot create the status icon's window: " +
                         platform::last_system_error_text());
  SetWindowLongPtrW(item.window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&item));
  item.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  item.notify(NIM_ADD);
  return Status::OK();
}

void StatusIcon::show(const StatusLine& line) {
  Item& item = *item_;
  item.line = line;
  if (item.window != nullptr && !item.notify(NIM_MODIFY)) item.notify(NIM_ADD);
}

bool StatusIcon::Item::notify(DWORD action) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = kStatusIconId;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = kStatusIconMessage;
  data.hIcon = line.connected ? connected_icon : idle_icon;
  std::wstring tip = platform::widen(setup.title);
  if (!line.text.empty()) tip += L"\n" + platform::widen(line.text);
  tip.resize(std::min(tip.size(), std::size(data.szTip) - 1));
  tip.copy(data.szTip, tip.size());
  if (!Shell_NotifyIconW(action, &data)) return false;
  if (action == NIM_ADD) {
    // Events as the notification area reports them today: NIN_SELECT for a click or the
    // keyboard, WM_CONTEXTMENU for the menu, with the place in wParam.
    data.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &data);
  }
  return true;
}

void StatusIcon::Item::open_menu(POINT at) {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) return;
  if (!line.text.empty()) {
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 0, platform::widen(line.text).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  }
  AppendMenuW(menu, MF_STRING, kShowCommand, platform::widen(setup.show_label).c_str());
  AppendMenuW(menu, MF_STRING, kQuitCommand, platform::widen(setup.quit_label).c_str());
  SetMenuDefaultItem(menu, kShowCommand, FALSE);
  // A menu goes away on a click elsewhere only while its owner has the foreground, and the
  // message after it lets the next click open it again.
  SetForegroundWindow(window);
  const UINT alignment =
      GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, alignment | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, window,
                   nullptr);
  PostMessageW(window, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

LRESULT CALLBACK StatusIcon::Item::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
  auto* item = reinterpret_cast<Item*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (item == nullptr) return DefWindowProcW(hwnd, message, wparam, lparam);
  return item->handle(message, wparam, lparam);
}

LRESULT StatusIcon::Item::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  // Explorer has started again, with an empty notification area.
  if (message == taskbar_created && taskbar_created != 0) {
    notify(NIM_ADD);
    return 0;
  }
  if (message == kStatusIconMessage) {
    switch (LOWORD(lparam)) {
      case NIN_SELECT:
      case NIN_KEYSELECT:
        actions.show();
        break;
      case WM_CONTEXTMENU:
        open_menu({GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)});
        break;
      default:
        break;
    }
    return 0;
  }
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    if (LOWORD(wparam) == kShowCommand) actions.show();
    if (LOWORD(wparam) == kQuitCommand) actions.quit();
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace kestrava::shell
