#include "shell/gtk/test_driver_gtk.h"

#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrava::shell {
namespace {

using json = nlohmann::ordered_json;
using Done = std::function<void(bool ok, json value_or_error)>;

constexpr const char* kMainLabel = "main";

struct Driver {
  GtkBackend& backend;
  GSocketService* service = nullptr;
  bool loaded = false;                   // the main page finished a load at least once
  std::vector<std::function<void()>> load_waiters;
};

struct Connection {
  Driver* driver;
  GSocketConnection* socket;
  GDataInputStream* input;
};

void write_line(GSocketConnection* socket, const json& message) {
  const std::string line = message.dump() + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(socket));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

// --- ops --------------------------------------------------------------------------------

void op_eval(Driver& driver, const json& request, Done done) {
  WebKitWebView* view = driver.backend.web_view(kMainLabel);
  const std::string script = request.value("script", "");
  auto* pending = new Done(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          (*finish)(false, take_error(error, "evaluation failed"));
          return;
        }
        json out = nullptr;
        if (!jsc_value_is_undefined(value)) {
          gchar* text = jsc_value_to_json(value, 0);
          if (text != nullptr) out = json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        (*finish)(true, out);
      },
      pending);
}

void op_screenshot(Driver& driver, const json& request, Done done) {
  struct Shot {
    std::string path;
    Done done;
  };
  auto* shot = new Shot{request.value("path", ""), std::move(done)};
  webkit_web_view_get_snapshot(
      driver.backend.web_view(kMainLabel), WEBKIT_SNAPSHOT_REGION_VISIBLE,
      WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Shot> shot(static_cast<Shot*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          shot->done(false, take_error(error, "snapshot failed"));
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

json window_state(Driver& driver) {
  Window* window = driver.backend.window(kMainLabel);
  GtkWidget* view = GTK_WIDGET(driver.backend.web_view(kMainLabel));
  int min_width = 0, min_height = 0;
  gtk_widget_get_size_request(view, &min_width, &min_height);
  const Size inner = window->inner_size();
  const Size outer = window->outer_size();
  return {{"visible", window->is_visible()}, {"width", inner.width}, {"height", inner.height},
          {"title", window->title()},        {"min_width", min_width},
          {"min_height", min_height},        {"outer_width", outer.width},
          {"outer_height", outer.height},    {"maximized", window->is_maximized()}};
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

void run_op(Driver& driver, const json& request, Done done) {
  const std::string op = request.value("op", "");
  GtkWindow* window = driver.backend.gtk_window(kMainLabel);
  if (op == "eval") return op_eval(driver, request, std::move(done));
  if (op == "screenshot") return op_screenshot(driver, request, std::move(done));
  if (op == "window") return done(true, window_state(driver));
  if (op == "resize") {
    gtk_window_resize(window, request.value("width", 0), request.value("height", 0));
    return done(true, nullptr);
  }
  if (op == "close") {
    gtk_window_close(window);
    return done(true, nullptr);
  }
  if (op == "dialogs") return done(true, dialog_texts());
  if (op == "dismiss_dialogs") {
    for (GtkMessageDialog* dialog : message_dialogs()) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    return done(true, nullptr);
  }
  if (op == "navigate") {
    driver.loaded = false;
    webkit_web_view_load_uri(driver.backend.web_view(kMainLabel),
                             request.value("url", "").c_str());
    return done(true, nullptr);
  }
  if (op == "wait_load") {
    if (driver.loaded && !webkit_web_view_is_loading(driver.backend.web_view(kMainLabel)))
      return done(true, nullptr);
    driver.load_waiters.push_back([done] { done(true, nullptr); });
    return;
  }
  done(false, "unknown op " + op);
}

// --- connections ------------------------------------------------------------------------

void read_next(Connection* connection);

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gsize length = 0;
  gchar* line =
      g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  if (line == nullptr) {  // the client went away
    g_object_unref(connection->input);
    g_object_unref(connection->socket);
    delete connection;
    return;
  }
  const json request = json::parse(line, nullptr, false);
  g_free(line);
  const json id = request.is_object() ? request.value("id", json(nullptr)) : json(nullptr);
  // A reply may come after the client has gone and its Connection is freed: it holds a
  // reference to the socket alone.
  GSocketConnection* socket = G_SOCKET_CONNECTION(g_object_ref(connection->socket));
  Done done = [socket, id](bool ok, json value) {
    json reply = {{"id", id}, {"ok", ok}};
    reply[ok ? "value" : "error"] = std::move(value);
    if (!g_io_stream_is_closed(G_IO_STREAM(socket))) write_line(socket, reply);
    g_object_unref(socket);
  };
  if (!request.is_object()) {
    done(false, "invalid request");
  } else {
    run_op(*connection->driver, request, std::move(done));
  }
  read_next(connection);
}

void read_next(Connection* connection) {
  g_data_input_stream_read_line_async(connection->input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  auto* connection = new Connection{static_cast<Driver*>(data),
                                    G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  connection->input =
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  read_next(connection);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  driver->loaded = true;
  auto waiters = std::move(driver->load_waiters);
  driver->load_waiters.clear();
  for (auto& waiter : waiters) waiter();
}

}  // namespace

void start_test_driver(GtkBackend& backend) {
  const char* path = std::getenv("KESTRAVA_TEST_DRIVER");
  if (path == nullptr || *path == '\0') {
    std::fprintf(stderr, "KESTRAVA_TEST_DRIVER names no socket path\n");
    std::exit(2);
  }
  auto* driver = new Driver{backend};  // lives as long as the process
  g_signal_connect(backend.web_view(kMainLabel), "load-changed", G_CALLBACK(on_load_changed),
                   driver);
  std::remove(path);
  GSocketAddress* address = g_unix_socket_address_new(path);
  driver->service = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(driver->service), address,
                                     G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr,
                                     nullptr, &error)) {
    std::fprintf(stderr, "test driver: %s\n", take_error(error, "cannot listen").c_str());
    std::exit(2);
  }
  g_object_unref(address);
  g_signal_connect(driver->service, "incoming", G_CALLBACK(on_incoming), driver);
  g_socket_service_start(driver->service);
}

}  // namespace kestrava::shell
