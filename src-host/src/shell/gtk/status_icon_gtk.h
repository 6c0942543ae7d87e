// The program's item in the notification area: a StatusNotifierItem on the session bus
// through libayatana-appindicator3, with its menu published over dbusmenu. Where no tray host
// runs, the library shows the item as a GtkStatusIcon in an XEmbed tray if there is one, and
// otherwise nothing shows it.
//
// The library answers neither Activate nor any other plain click: a tray host opens the
// item's menu on a click, whose "show" entry is the first one that can be chosen. A middle
// click (SecondaryActivate) does what "show" does.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "shell/backend.h"

typedef struct _AppIndicator AppIndicator;

namespace kestrava::shell {

class GtkShellStatusIcon final {
 public:
  // Main thread, after GTK is initialised. `show` and `quit` run on the main thread when
  // the user chooses them.
  GtkShellStatusIcon(const StatusIconSetup& setup, std::function<void()> show,
                     std::function<void()> quit);
  ~GtkShellStatusIcon();
  GtkShellStatusIcon(const GtkShellStatusIcon&) = delete;
  GtkShellStatusIcon& operator=(const GtkShellStatusIcon&) = delete;

  // The menu's state line, and the icon: in colour while connected, grey otherwise.
  void show_status(const StatusLine& line);

 private:
  std::function<void()> show_;
  std::function<void()> quit_;
  // The icons' names in the item's own theme folder; the installed program icon when the
  // images could not be written.
  std::string connected_icon_;
  std::string idle_icon_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* state_item_ = nullptr;
};

}  // namespace kestrava::shell
