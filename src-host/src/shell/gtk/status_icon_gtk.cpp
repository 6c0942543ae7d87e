// The status icon on Linux: a StatusNotifierItem on the session bus through
// libayatana-appindicator3, with its menu published over dbusmenu. Where no tray host runs,
// the library shows the item as a GtkStatusIcon in an XEmbed tray if there is one, and
// otherwise nothing shows it.
//
// The library answers neither Activate nor any other plain click: a tray host opens the
// item's menu on a click, whose "show" entry is the first one that can be chosen. A middle
// click (SecondaryActivate) does what "show" does.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <utility>

#include "platform/host_log.h"
#include "shell/gtk/window_gtk.h"
#include "shell/status_icon.h"

namespace kestrava::shell {
namespace {

struct Names {
  std::string connected;
  std::string idle;
};

// A tray host takes the item's icons by name, from a theme folder the item names: the two
// images are written there as PNG files, the window's icon in colour for "connected" and
// the same in grey for "not connected". They are written again at every start, so an icon
// changed by an update shows at once.
Status write_icons(const StatusIconSetup& setup, const std::string& folder, const Names& names) {
  GdkPixbuf* colour = icon_pixbuf(setup.icon_rgba, setup.icon_side);
  if (colour == nullptr) return Status::Error("the window's icon is not a square RGBA image");
  GdkPixbuf* grey = gdk_pixbuf_copy(colour);
  gdk_pixbuf_saturate_and_pixelate(colour, grey, 0.0F, FALSE);
  Status status;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0)
    status = Status::Error("cannot make " + folder);
  for (const auto& [image, name] : {std::pair{colour, &names.connected}, {grey, &names.idle}}) {
    if (!status.ok()) break;
    gchar* png = nullptr;
    gsize size = 0;
    gchar* file = g_strconcat(folder.c_str(), "/", name->c_str(), ".png", nullptr);
    GError* error = nullptr;
    // Written whole or not at all: a host may be reading the previous one.
    if (!gdk_pixbuf_save_to_buffer(image, &png, &size, "png", &error, nullptr) ||
        !g_file_set_contents(file, png, static_cast<gssize>(size), &error)) {
      status = Status::Error(std::string(file) + ": " + (error != nullptr ? error->message : "?"));
      g_clear_error(&error);
    }
    g_free(file);
    g_free(png);
  }
  g_object_unref(grey);
  g_object_unref(colour);
  return status;
}

GtkWidget* add_item(GtkWidget* menu, const std::string& label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void call_on_activate(GtkWidget* item, std::function<void()>* action) {
  g_signal_connect_swapped(item, "activate",
                           G_CALLBACK(+[](std::function<void()>* run) { (*run)(); }), action);
}

}  // namespace

struct StatusIcon::Item {
  Item(StatusIconSetup setup, Actions actions)
      : setup(std::move(setup)), actions(std::move(actions)) {}
  ~Item() {
    if (indicator == nullptr) return;
    // The item leaves the bus first, so no host reaches a menu being taken down.
    g_object_unref(indicator);
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }

  const StatusIconSetup setup;
  Actions actions;
  // The icons' names in the item's own theme folder; the installed program icon when the
  // images could not be written.
  std::string connected_icon;
  std::string idle_icon;
  // Null while there is no item.
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* state_item = nullptr;
};

StatusIcon::StatusIcon(StatusIconSetup setup, Actions actions)
    : item_(std::make_unique<Item>(std::move(setup), std::move(actions))) {}

StatusIcon::~StatusIcon() = default;

Status StatusIcon::add() {
  Item& item = *item_;
  const StatusIconSetup& setup = item.setup;
  // Without a session bus no tray can find the item; the library would only complain.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return Status::OK();
  g_object_unref(bus);

  gchar* folder_path =
      g_build_filename(g_get_user_cache_dir(), setup.identifier.c_str(), "status-icon", nullptr);
  const std::string folder(folder_path);
  g_free(folder_path);
  const Names names{setup.identifier + "-connected", setup.identifier + "-not-connected"};
  if (Status written = write_icons(setup, folder, names); written.ok()) {
    item.connected_icon = names.connected;
    item.idle_icon = names.idle;
  } else {
    // The program's icon as the package installs it, for either state.
    platform::log_message("the status icon's images: " + written.message());
    item.connected_icon = item.idle_icon = setup.identifier;
  }

  item.indicator =
      app_indicator_new_with_path(setup.identifier.c_str(), item.idle_icon.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  app_indicator_set_title(item.indicator, setup.title.c_str());

  item.menu = gtk_menu_new();
  g_object_ref_sink(item.menu);
  // Shown from the first state line on.
  item.state_item = add_item(item.menu, "");
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item.state_item), TRUE);
  gtk_widget_set_sensitive(item.state_item, FALSE);
  gtk_widget_set_no_show_all(item.state_item, TRUE);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_widget_set_no_show_all(separator, TRUE);
  g_object_bind_property(item.state_item, "visible", separator, "visible", G_BINDING_DEFAULT);
  gtk_menu_shell_append(GTK_MENU_SHELL(item.menu), separator);
  GtkWidget* show_item = add_item(item.menu, setup.show_label);
  call_on_activate(show_item, &item.actions.show);
  call_on_activate(add_item(item.menu, setup.quit_label), &item.actions.quit);
  gtk_widget_show_all(item.menu);
  app_indicator_set_menu(item.indicator, GTK_MENU(item.menu));
  app_indicator_set_secondary_activate_target(item.indicator, show_item);
  app_indicator_set_status(item.indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Status::OK();
}

void StatusIcon::show(const StatusLine& line) {
  Item& item = *item_;
  if (item.indicator == nullptr) return;
  // Read as a label whose "_" marks the access key, so the text's own are doubled: dbusmenu
  // hands a changed label to the tray as it is, and a node's name may hold a "_".
  std::string label;
  for (const char c : line.text) label += c == '_' ? "__" : std::string(1, c);
  gtk_menu_item_set_label(GTK_MENU_ITEM(item.state_item), label.c_str());
  gtk_widget_show(item.state_item);
  app_indicator_set_icon_full(item.indicator,
                              (line.connected ? item.connected_icon : item.idle_icon).c_str(),
                              line.text.c_str());
}

}  // namespace kestrava::shell
