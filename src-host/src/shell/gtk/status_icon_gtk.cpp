#include "shell/gtk/status_icon_gtk.h"

#include <libayatana-appindicator/app-indicator.h>

#include <cstdio>

#include "shell/gtk/window_gtk.h"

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

GtkShellStatusIcon::GtkShellStatusIcon(const StatusIconSetup& setup, std::function<void()> show,
                                       std::function<void()> quit)
    : show_(std::move(show)), quit_(std::move(quit)) {
  gchar* folder_path =
      g_build_filename(g_get_user_cache_dir(), setup.identifier.c_str(), "status-icon", nullptr);
  const std::string folder(folder_path);
  g_free(folder_path);
  const Names names{setup.identifier + "-connected", setup.identifier + "-not-connected"};
  if (Status written = write_icons(setup, folder, names); written.ok()) {
    connected_icon_ = names.connected;
    idle_icon_ = names.idle;
  } else {
    // The program's icon as the package installs it, for either state.
    std::fprintf(stderr, "the status icon's images: %s\n", written.message().c_str());
    connected_icon_ = idle_icon_ = setup.identifier;
  }

  indicator_ =
      app_indicator_new_with_path(setup.identifier.c_str(), idle_icon_.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  app_indicator_set_title(indicator_, setup.title.c_str());

  menu_ = gtk_menu_new();
  g_object_ref_sink(menu_);
  // Shown from the first state line on.
  state_item_ = add_item(menu_, "");
  gtk_menu_item_set_use_underline(GTK_MENU_ITEM(state_item_), TRUE);
  gtk_widget_set_sensitive(state_item_, FALSE);
  gtk_widget_set_no_show_all(state_item_, TRUE);
  GtkWidget* separator = gtk_separator_menu_item_new();
  gtk_widget_set_no_show_all(separator, TRUE);
  g_object_bind_property(state_item_, "visible", separator, "visible", G_BINDING_DEFAULT);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu_), separator);
  GtkWidget* show_item = add_item(menu_, setup.show_label);
  call_on_activate(show_item, &show_);
  call_on_activate(add_item(menu_, setup.quit_label), &quit_);
  gtk_widget_show_all(menu_);
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  app_indicator_set_secondary_activate_target(indicator_, show_item);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

GtkShellStatusIcon::~GtkShellStatusIcon() {
  // The item leaves the bus first, so no host reaches a menu being taken down.
  g_object_unref(indicator_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void GtkShellStatusIcon::show_status(const StatusLine& line) {
  // Read as a label whose "_" marks the access key, so the text's own are doubled: dbusmenu
  // hands a changed label to the tray as it is, and a node's name may hold a "_".
  std::string label;
  for (const char c : line.text) label += c == '_' ? "__" : std::string(1, c);
  gtk_menu_item_set_label(GTK_MENU_ITEM(state_item_), label.c_str());
  gtk_widget_show(state_item_);
  app_indicator_set_icon_full(indicator_, (line.connected ? connected_icon_ : idle_icon_).c_str(),
                              line.text.c_str());
}

}  // namespace kestrava::shell
