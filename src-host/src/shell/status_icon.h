// The program's icon in the notification area, with a menu: the host's state line, an entry
// that shows the windows and one that quits. One implementation per platform, chosen by the
// build:
//   gtk/status_icon_gtk.cpp       a StatusNotifierItem (libayatana-appindicator3)
//   webview2/status_icon_win.cpp  a notification-area icon (Shell_NotifyIconW)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrava::shell {

// What the icon is made of.
struct StatusIconSetup {
  std::string identifier;               // names the item, or the icon's window class
  std::string title;                    // the tooltip: the product's name
  std::vector<std::uint8_t> icon_rgba;  // the window's icon: square, `icon_side` pixels
  int icon_side = 0;
  std::string show_label;  // the menu entry that shows the window
  std::string quit_label;  // the menu entry that quits
};

// The line at the head of the icon's menu: the host's own account of the connection.
struct StatusLine {
  bool connected = false;
  std::string text;
};

class StatusIcon {
 public:
  // What the user's choices do; each runs on the main thread.
  struct Actions {
    std::function<void()> show;  // the show entry, and the platform's plain activation
    std::function<void()> quit;  // the quit entry
  };

  // Main thread, after the toolkit is prepared. Nothing shows until add().
  StatusIcon(StatusIconSetup setup, Actions actions);
  ~StatusIcon();  // the icon leaves the notification area
  StatusIcon(const StatusIcon&) = delete;
  StatusIcon& operator=(const StatusIcon&) = delete;

  // Adds the icon. A desktop where no notification area can be reached gets none, and that
  // is no error: a later launch is then the way back to a hidden window.
  Status add();
  // The state line, and the icon's look: in colour while connected, grey otherwise.
  void show(const StatusLine& line);

 private:
  // The icon as the platform makes it.
  struct Item;
  std::unique_ptr<Item> item_;
};

}  // namespace kestrava::shell
