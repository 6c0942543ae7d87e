#include "shell/gtk/test_driver_gtk.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/driver_protocol.h"

namespace kestrava::shell {
namespace {

using driver::Done;
using driver::json;

constexpr const char* kMainLabel = "main";

void screenshot(WebKitWebView* view, const json& request, Done done) {
  struct Shot {
    std::string path;
    Done done;
  };
  auto* shot = new Shot{request.value("path", ""), std::move(done)};
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          shot->done(false, error != nullptr ? error->message : "snapshot failed");
          g_clear_error(&error);
          return;
        }
        const auto status = cairo_surface_write_to_png(surface, shot->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          shot->done(false, std::string("cannot write ") + shot->path);
          return;
        }
        shot->done(true, shot->path);
      },
      shot);
}

json window_state(GtkBackend& backend) {
  Window* window = backend.window(kMainLabel);
  GtkWidget* view = GTK_WIDGET(backend.web_view(kMainLabel));
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(view, &min_width, &min_height);
  const Size inner = window->inner_size();
  const Size outer = window->outer_size();
  return {{"visible", window->is_visible()},
          {"width", inner.width},
          {"height", inner.height},
          {"title", window->title()},
          {"min_width", min_width},
          {"min_height", min_height},
          {"outer_width", outer.width},
          {"outer_height", outer.height},
          {"maximized", window->is_maximized()}};
}

std::vector<GtkMessageDialog*> message_dialogs() {
  std::vector<GtkMessageDialog*> out;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next)
    if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
      out.push_back(GTK_MESSAGE_DIALOG(item->data));
  g_list_free(toplevels);
  return out;
}

json dialog_texts() {
  json texts = json::array();
  for (GtkMessageDialog* dialog : message_dialogs()) {
    gchar* text = nullptr;
    g_object_get(dialog, "text", &text, nullptr);
    texts.push_back({{"title", gtk_window_get_title(GTK_WINDOW(dialog)) ?: ""},
                     {"text", text != nullptr ? text : ""},
                     {"modal", static_cast<bool>(gtk_window_get_modal(GTK_WINDOW(dialog)))}});
    g_free(text);
  }
  return texts;
}

driver::Ops window_ops(GtkBackend& backend) {
  WebKitWebView* view = backend.web_view(kMainLabel);
  GtkWindow* window = backend.gtk_window(kMainLabel);
  driver::Ops ops;
  // The driver's navigations are the host's own loads, which the window lets through.
  driver::add_page_ops(ops, view,
                       [&backend](const std::string& url) { backend.load(kMainLabel, url); });
  ops["screenshot"] = [view](const json& request, Done done) {
    screenshot(view, request, std::move(done));
  };
  ops["window"] = [&backend](const json&, Done done) { done(true, window_state(backend)); };
  ops["resize"] = [window](const json& request, Done done) {
    gtk_window_resize(window, request.value("width", 0), request.value("height", 0));
    done(true, nullptr);
  };
  ops["close"] = [window](const json&, Done done) {
    gtk_window_close(window);
    done(true, nullptr);
  };
  ops["dialogs"] = [](const json&, Done done) { done(true, dialog_texts()); };
  ops["dismiss_dialogs"] = [](const json&, Done done) {
    for (GtkMessageDialog* dialog : message_dialogs())
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    done(true, nullptr);
  };
  return ops;
}

}  // namespace

void start_test_driver(GtkBackend& backend) {
  const char* path = std::getenv("KESTRAVA_TEST_DRIVER");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "KESTRAVA_TEST_DRIVER names no socket path\n");
    std::exit(2);
  }
  if (Status s = driver::listen(path, window_ops(backend)); !s.ok()) {
    std::fprintf(stderr, "test driver: %s\n", s.message().c_str());
    std::exit(2);
  }
}

}  // namespace kestrava::shell
