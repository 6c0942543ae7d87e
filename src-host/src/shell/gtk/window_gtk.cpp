#include "shell/gtk/window_gtk.h"

#include "shell/gtk/backend_gtk.h"

namespace kestrava::shell {
namespace {

GdkPixbuf* icon_of(const WindowSpec& window_spec) {
  const auto expected = static_cast<std::size_t>(window_spec.icon_side) * window_spec.icon_side * 4;
  if (window_spec.icon_side <= 0 || window_spec.icon_rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(window_spec.icon_rgba.data(), window_spec.icon_rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                window_spec.icon_side, window_spec.icon_side,
                                                window_spec.icon_side * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

// The page is one document of forms, lists and fetches: what it never uses is switched off,
// so that it is neither set up for it nor reachable from it. Scripts, local storage and the
// inline handlers it does use keep WebKit's defaults.
WebKitSettings* settings_for(const WindowSpec& window_spec) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, window_spec.developer_tools);
  // It never navigates away, so there is no page to keep for going back.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  // IndexedDB: the page keeps its state in local storage.
  webkit_settings_set_enable_html5_database(settings, FALSE);
  return settings;
}

}  // namespace

GtkShellWindow::GtkShellWindow(GtkBackend& backend, const WindowSpec& window_spec,
                               WebKitWebContext* context, WebKitUserContentManager* content)
    : backend_(backend), spec_(window_spec) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, window_spec.title.c_str());
  gtk_window_set_default_size(window_, window_spec.inner_size.width, window_spec.inner_size.height);
  gtk_window_set_resizable(window_, window_spec.resizable);
  gtk_window_set_decorated(window_, window_spec.decorations);
  if (GdkPixbuf* icon = icon_of(window_spec)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  WebKitSettings* settings = settings_for(window_spec);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                       "user-content-manager", content, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  g_signal_connect(content, "script-message-with-reply-received::kestrava",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                                  WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
                     auto* window = static_cast<GtkShellWindow*>(self);
                     window->backend_.receive_message(*window, message, reply);
                     return TRUE;
                   }),
                   this);
  g_object_unref(content);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                     if (event != WEBKIT_LOAD_COMMITTED) return;
                     const char* uri = webkit_web_view_get_uri(view);
                     static_cast<GtkShellWindow*>(self)->committed_uri_ = uri ? uri : "";
                   }),
                   this);
  // The minimum inner size is the web view's own minimum: the window cannot shrink below it.
  gtk_widget_set_size_request(GTK_WIDGET(view_), window_spec.min_inner_size.width,
                              window_spec.min_inner_size.height);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* window = static_cast<GtkShellWindow*>(self);
                     return window->backend_.close_requested(*window) ? TRUE : FALSE;
                   }),
                   this);
  gtk_widget_show_all(GTK_WIDGET(window_));
}

GtkShellWindow::~GtkShellWindow() {
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

void GtkShellWindow::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }

Size GtkShellWindow::inner_size() const {
  return {gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
          gtk_widget_get_allocated_height(GTK_WIDGET(view_))};
}

Size GtkShellWindow::outer_size() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk == nullptr) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return {frame.width, frame.height};
}

double GtkShellWindow::scale_factor() const {
  return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

std::string GtkShellWindow::title() const {
  const char* title = gtk_window_get_title(window_);
  return title != nullptr ? title : "";
}

bool GtkShellWindow::is_visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
bool GtkShellWindow::is_maximized() const { return gtk_window_is_maximized(window_); }
bool GtkShellWindow::is_resizable() const { return gtk_window_get_resizable(window_); }

bool GtkShellWindow::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
  return !gtk_widget_get_visible(GTK_WIDGET(window_));
}

void GtkShellWindow::show() { gtk_window_present(window_); }

void GtkShellWindow::toggle_maximize() {
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

}  // namespace kestrava::shell
