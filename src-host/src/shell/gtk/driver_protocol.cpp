#include "shell/gtk/driver_protocol.h"

#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace kestrava::shell::driver {
namespace {

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr ? error->message : fallback;
  g_clear_error(&error);
  return text;
}

struct Connection {
  const Ops* ops;
  GSocketConnection* socket;
  GDataInputStream* input;
};

void read_next(Connection* connection);

// A reply may come after the client has gone and its Connection is freed: it holds a
// reference to the socket alone.
Done reply_to(GSocketConnection* socket, json id) {
  g_object_ref(socket);
  return [socket, id = std::move(id)](bool ok, json value) {
    json reply = {{"id", id}, {"ok", ok}};
    reply[ok ? "value" : "error"] = std::move(value);
    const std::string line = reply.dump() + "\n";
    if (!g_io_stream_is_closed(G_IO_STREAM(socket)))
      g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(socket)), line.data(),
                                line.size(), nullptr, nullptr, nullptr);
    g_object_unref(socket);
  };
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* connection = static_cast<Connection*>(data);
  gchar* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result,
                                                          nullptr, nullptr);
  if (line == nullptr) {  // the client went away
    g_object_unref(connection->input);
    g_object_unref(connection->socket);
    delete connection;
    return;
  }
  const json request = json::parse(line, nullptr, false);
  g_free(line);
  const bool valid = request.is_object() && request.contains("op") && request["op"].is_string();
  Done done = reply_to(connection->socket,
                       request.is_object() ? request.value("id", json(nullptr)) : json(nullptr));
  if (!valid) {
    done(false, "invalid request");
  } else {
    const std::string op = request["op"].get<std::string>();
    auto it = connection->ops->find(op);
    if (it == connection->ops->end()) {
      done(false, "unknown op " + op);
    } else {
      it->second(request, std::move(done));
    }
  }
  read_next(connection);
}

void read_next(Connection* connection) {
  g_data_input_stream_read_line_async(connection->input, G_PRIORITY_DEFAULT, nullptr, on_line,
                                      connection);
}

gboolean on_incoming(GSocketService*, GSocketConnection* socket, GObject*, gpointer data) {
  auto* connection = new Connection{static_cast<const Ops*>(data),
                                    G_SOCKET_CONNECTION(g_object_ref(socket)), nullptr};
  connection->input = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(socket)));
  read_next(connection);
  return TRUE;
}

// --- the page's ops ----------------------------------------------------------------------

struct Page {
  WebKitWebView* view;
  bool loaded = false;  // a load finished since the last navigate (or since the start)
  std::vector<Done> load_waiters;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<Page*>(data);
  if (event != WEBKIT_LOAD_FINISHED) return;
  page->loaded = true;
  auto waiters = std::move(page->load_waiters);
  page->load_waiters.clear();
  for (Done& waiter : waiters) waiter(true, nullptr);
}

void eval(Page& page, const json& request, Done done) {
  const std::string script = request.value("script", "");
  webkit_web_view_call_async_javascript_function(
      page.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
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
      new Done(std::move(done)));
}

}  // namespace

Status listen(const std::string& socket_path, Ops ops) {
  std::remove(socket_path.c_str());
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  GError* error = nullptr;
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  g_object_unref(address);
  if (!listening) {
    g_object_unref(service);
    return Status::Error(take_error(error, "cannot listen"));
  }
  // The service and the ops live as long as the process.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), new Ops(std::move(ops)));
  g_socket_service_start(service);
  return Status::OK();
}

void add_page_ops(Ops& ops, WebKitWebView* view, Load load) {
  auto* page = new Page{view};  // lives as long as the process
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), page);
  ops["eval"] = [page](const json& request, Done done) { eval(*page, request, std::move(done)); };
  ops["wait_load"] = [page](const json&, Done done) {
    if (page->loaded && !webkit_web_view_is_loading(page->view)) return done(true, nullptr);
    page->load_waiters.push_back(std::move(done));
  };
  ops["navigate"] = [page, load = std::move(load)](const json& request, Done done) {
    page->loaded = false;
    const std::string url = request.value("url", "");
    if (load) {
      load(url);
    } else {
      webkit_web_view_load_uri(page->view, url.c_str());
    }
    done(true, nullptr);
  };
}

}  // namespace kestrava::shell::driver
