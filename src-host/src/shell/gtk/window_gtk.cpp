#include "shell/gtk/window_gtk.h"

#include "shell/gtk/backend_gtk.h"

namespace kestrava::shell {
namespace {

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

// Drags that start outside the web view (files, links, text from other programs) are refused
// before WebKit sees them: a dropped file or link would otherwise be loaded into the window.
// Drags within the page go on as WebKit handles them.
bool from_elsewhere(GtkWidget* view, GdkDragContext* context) {
  return gtk_drag_get_source_widget(context) != view;
}

gboolean refuse_drag_motion(GtkWidget* view, GdkDragContext* context, gint, gint, guint time,
                            gpointer) {
  if (!from_elsewhere(view, context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean refuse_drop(GtkWidget* view, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!from_elsewhere(view, context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

}  // namespace

GdkPixbuf* icon_pixbuf(const std::vector<std::uint8_t>& rgba, int side) {
  const auto expected = static_cast<std::size_t>(side) * side * 4;
  if (side <= 0 || rgba.size() != expected) return nullptr;
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

GtkShellWindow::GtkShellWindow(GtkBackend& backend, const WindowSpec& window_spec,
                               WebKitWebContext* context, WebKitUserContentManager* content)
    : backend_(backend), spec_(window_spec) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, window_spec.title.c_str());
  gtk_window_set_default_size(window_, window_spec.inner_size.width, window_spec.inner_size.height);
  gtk_window_set_resizable(window_, window_spec.resizable);
  gtk_window_set_decorated(window_, window_spec.decorations);
  if (GdkPixbuf* icon = icon_pixbuf(window_spec.icon_rgba, window_spec.icon_side)) {
    gtk_window_set_icon(window_, icon);
    g_object_unref(icon);
  }

  WebKitSettings* settings = settings_for(window_spec);
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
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
  // The window never leaves the page: see decide_policy.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) -> gboolean {
                     return static_cast<GtkShellWindow*>(self)->decide_policy(decision, type);
                   }),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        static_cast<GtkShellWindow*>(self)->web_process_ended(reason);
      }),
      this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(refuse_drag_motion), nullptr);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(refuse_drop), nullptr);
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
  // A window not shown has its contents ready for when it is.
  gtk_widget_show_all(window_spec.shown ? GTK_WIDGET(window_) : GTK_WIDGET(view_));
}

GtkShellWindow::~GtkShellWindow() {
  if (window_ != nullptr) {
    gtk_widget_destroy(GTK_WIDGET(window_));
    g_object_unref(window_);
  }
}

void GtkShellWindow::load(const std::string& url) {
  host_load_ = url;
  webkit_web_view_load_uri(view_, url.c_str());
}

// Navigations within the host's origin, and the host's own load, go ahead. Any other
// navigation, and every request for a new window, is refused; an http or https address is
// handed to the system's browser instead, anything else goes nowhere. Responses keep
// WebKit's handling.
gboolean GtkShellWindow::decide_policy(WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    const bool host_load = !host_load_.empty() && uri != nullptr && host_load_ == uri;
    host_load_.clear();
    if (host_load || backend_.own_address(uri)) return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  if (uri != nullptr) backend_.leave_for(uri);
  return TRUE;
}

// Loaded again, the page asks the host and shows the truth (an engine that runs shows as
// connected). Its address is the host's page, whatever the view showed last.
void GtkShellWindow::web_process_ended(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  backend_.page_process_failed(*this, [this] {
    load(backend_.host_origin() + "/" + spec_.page);
    return true;
  });
}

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
