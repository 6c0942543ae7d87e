#include "shell/gtk/backend_gtk.h"

#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "base/product.h"
#include "shell/address_check.h"
#include "shell/gtk/status_icon_gtk.h"
#include "shell/gtk/window_gtk.h"
#include "shell/page_scripts.h"
#include "shell/router.h"

namespace kestrava::shell {
namespace {

constexpr const char* kScheme = "kestrava";
constexpr const char* kHost = "localhost";
constexpr const char* kMessageChannel = "kestrava";

struct UriUnref {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using Uri = std::unique_ptr<GUri, UriUnref>;

Uri parse_uri(const char* text) {
  return Uri(text == nullptr ? nullptr : g_uri_parse(text, G_URI_FLAGS_NONE, nullptr));
}

std::string origin_of(const char* uri) {
  Uri parsed = parse_uri(uri);
  if (!parsed) return "null";
  const char* scheme = g_uri_get_scheme(parsed.get());
  const char* host = g_uri_get_host(parsed.get());
  if (scheme == nullptr || host == nullptr || *host == '\0') return "null";
  std::string origin = std::string(scheme) + "://" + host;
  if (g_uri_get_port(parsed.get()) > 0)
    origin += ":" + std::to_string(g_uri_get_port(parsed.get()));
  return origin;
}

std::string join_path(const std::string& base, const char* leaf) {
  gchar* joined = g_build_filename(base.c_str(), leaf, nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

using Task = std::function<void()>;

gboolean run_task(gpointer data) {
  (*static_cast<Task*>(data))();
  return G_SOURCE_REMOVE;
}

// The task is freed by the source's destroy notify, so one that never runs (the loop ends
// first) is freed as well.
void queue_on_loop(Task task) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)),
                  [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace

// The envelope travels as JSON text: WebKit's own conversion of reply objects does not
// keep the order of their members, and the reply records are defined by that order.
GtkBackend::GtkBackend()
    : Backend(std::string(kScheme) + "://" + kHost,
              std::string("(message) => window.webkit.messageHandlers.") + kMessageChannel +
                  ".postMessage(message).then(JSON.parse)") {}

GtkBackend::~GtkBackend() {
  windows_.clear();
  if (context_ != nullptr) g_object_unref(context_);
  if (application_ != nullptr) g_object_unref(application_);
}

namespace {

// How long a later launch without a session bus tries to reach the running copy's socket:
// 40 times, 50 ms apart.
constexpr int kConnectAttempts = 40;
constexpr gulong kConnectPause = 50'000;  // microseconds

// Names the windows' class, which the desktop file's StartupWMClass matches.
void name_program() {
  if (g_get_prgname() == nullptr) g_set_prgname("kestrava");
}

// The action a later launch with kQuit activates on the running copy.
constexpr const char* kQuitAction = "quit";

// The one byte a later launch without a session bus writes to the running copy's socket.
constexpr char kShowByte = 's';
constexpr char kQuitByte = 'q';

}  // namespace

// The running copy's reading of one connection: the byte it carries, then nothing more.
struct GtkBackend::WishRead {
  GtkBackend* backend;
  GSocketConnection* connection;
  char byte = kShowByte;
};

// The byte is read without blocking the loop: a connection that never writes holds nothing.
gboolean GtkBackend::read_wish(GSocketService*, GSocketConnection* connection, GObject*,
                               gpointer self) {
  auto* read =
      new WishRead{static_cast<GtkBackend*>(self), G_SOCKET_CONNECTION(g_object_ref(connection))};
  g_input_stream_read_async(
      g_io_stream_get_input_stream(G_IO_STREAM(connection)), &read->byte, 1, G_PRIORITY_DEFAULT,
      nullptr,
      [](GObject* stream, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WishRead> read(static_cast<WishRead*>(data));
        const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
        g_object_unref(read->connection);
        read->backend->take_wish(got == 1 && read->byte == kQuitByte ? LaunchWish::kQuit
                                                                     : LaunchWish::kShow);
      },
      read);
  return TRUE;
}

bool GtkBackend::hand_over_to_running_copy(LaunchWish wish) {
  name_program();
  // The application's start-up opens the display and stops the process when it cannot;
  // without a display there is no window to hand over to, and init() reports the failure.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  application_ = gtk_application_new(product::kIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  // A later launch's activation reaches this copy: every window is shown, restored and raised.
  g_signal_connect(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkBackend*>(self)->take_wish(LaunchWish::kShow);
                   }),
                   this);
  GSimpleAction* quit_action = g_simple_action_new(kQuitAction, nullptr);
  g_signal_connect(quit_action, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<GtkBackend*>(self)->take_wish(LaunchWish::kQuit);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application_), G_ACTION(quit_action));
  g_object_unref(quit_action);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application_), nullptr, &error)) {
    std::fprintf(stderr, "cannot take the program's name on the session bus: %s\n",
                 error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return false;
  }
  // Without a session bus the application registers as a copy of its own.
  if (g_application_get_dbus_connection(G_APPLICATION(application_)) == nullptr)
    return hand_over_without_bus(wish);
  if (!g_application_get_is_remote(G_APPLICATION(application_))) return false;
  if (wish == LaunchWish::kQuit) {
    g_action_group_activate_action(G_ACTION_GROUP(application_), kQuitAction, nullptr);
  } else {
    g_application_activate(G_APPLICATION(application_));
  }
  // The call is only queued on the bus connection: it is sent before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

// Without a session bus: the copy that holds a lock in the user's runtime folder listens on a
// socket beside it, and a later launch that finds the lock held connects to that socket and
// writes its wish, one byte (a connection that closes without one asks to show). The lock
// goes with the process that held it. With no runtime folder, every launch runs a copy of its
// own.
bool GtkBackend::hand_over_without_bus(LaunchWish wish) {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::string base = join_path(runtime, product::kIdentifier);
  const std::string lock_path = base + ".lock";
  const std::string socket_path = base + ".socket";
  const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  if (flock(lock, LOCK_EX | LOCK_NB) != 0) {
    close(lock);
    // The copy that holds the lock may not listen yet: it is given a moment to start.
    GSocketClient* client = g_socket_client_new();
    GSocketConnection* connection = nullptr;
    for (int attempt = 0; connection == nullptr && attempt < kConnectAttempts; ++attempt) {
      if (attempt > 0) g_usleep(kConnectPause);
      connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    }
    g_object_unref(client);
    g_object_unref(address);
    if (connection == nullptr) return false;
    // A copy runs either way: a byte that does not arrive reads as the wish to show.
    const char byte = wish == LaunchWish::kQuit ? kQuitByte : kShowByte;
    (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), &byte,
                                    1, nullptr, nullptr, nullptr);
    g_object_unref(connection);
    return true;
  }
  // No copy runs: a launch that only came to ask it to quit leaves nothing behind.
  if (wish == LaunchWish::kQuit) {
    close(lock);
    g_object_unref(address);
    return false;
  }
  // Held, and the socket served, for as long as the process lives.
  unlink(socket_path.c_str());
  GSocketService* service = g_socket_service_new();
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(address);
  if (!listening) {
    g_object_unref(service);
    return false;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(read_wish), this);
  g_socket_service_start(service);
  return false;
}

void GtkBackend::take_wish(LaunchWish wish) {
  if (wish == LaunchWish::kQuit) {
    quit_requested();
  } else {
    show_windows();
  }
}

void GtkBackend::show_windows() {
  for (auto& [label, window] : windows_) window->show();
}

Status GtkBackend::init() {
  name_program();
  GError* error = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot open the display";
    g_clear_error(&error);
    return Status::Error("failed to initialise GTK: " + text);
  }
  return Status::OK();
}

int GtkBackend::run(std::function<void()> ready) {
  // The end of the user's session and a termination asked for from outside are quit
  // requests, answered on the loop like the status icon's.
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer self) -> gboolean {
          static_cast<GtkBackend*>(self)->quit_requested();
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  queue_on_loop(std::move(ready));
  gtk_main();
  return exit_status_;
}

void GtkBackend::quit(int exit_status) {
  exit_status_ = exit_status;
  gtk_main_quit();
}

Status GtkBackend::create_window(const WindowSpec& window_spec) {
  if (windows_.contains(window_spec.label)) {
    return Status::Error("a window labelled \"" + window_spec.label + "\" exists");
  }
  if (context_ == nullptr) {
    // The web view keeps the page's storage between runs in the per-user data folder.
    const std::string data =
        join_path(join_path(g_get_user_data_dir(), window_spec.identifier.c_str()), "webview");
    const std::string cache =
        join_path(join_path(g_get_user_cache_dir(), window_spec.identifier.c_str()), "webview");
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    webkit_web_context_register_uri_scheme(
        context_, kScheme,
        [](WebKitURISchemeRequest* request, gpointer self) {
          static_cast<GtkBackend*>(self)->answer_scheme_request(request);
        },
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(
        webkit_web_context_get_security_manager(context_), kScheme);
    // One document from the host's own files, never browsed away from: no cache of pages
    // or of other resources is worth its memory. (Spell checking is off by default.)
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  }
  auto window =
      std::make_unique<GtkShellWindow>(*this, window_spec, context_, content_manager_for_window());
  const std::string url = host_origin() + "/" + window_spec.page;
  window->load(url);
  windows_[window_spec.label] = std::move(window);
  return Status::OK();
}

WebKitUserContentManager* GtkBackend::content_manager_for_window() {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The scripts are for the host's own page only; other origins get neither the bridge nor
  // the dialog and link replacements.
  const std::string own_pages = host_origin() + "/*";
  const gchar* allow[] = {own_pages.c_str(), nullptr};
  for (const std::string& source : init_scripts()) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageChannel,
                                                                         nullptr);
  return manager;
}

void GtkBackend::answer_scheme_request(WebKitURISchemeRequest* request) {
  Uri parsed = parse_uri(webkit_uri_scheme_request_get_uri(request));
  const char* host = parsed ? g_uri_get_host(parsed.get()) : nullptr;
  Response response = host != nullptr && std::string(host) == kHost
                          ? answer_request(g_uri_get_path(parsed.get()))
                          : not_found();
  auto* body = new std::string(std::move(response.body));
  const gsize size = body->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), size, [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.media_type.c_str());
  for (const auto& [name, value] : response.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

void GtkBackend::receive_message(const GtkShellWindow& window, JSCValue* message,
                                 WebKitScriptMessageReply* reply) {
  // The sender is the document that was last committed, not the address of a navigation
  // still under way: a page being left must not speak for the one that replaces it.
  Caller caller{window.label(), origin_of(window.committed_uri())};

  // The bridge sends JSON text; its length is checked before the text is copied out of the
  // script engine (a UTF-16 unit is at least one byte of UTF-8).
  std::string message_json;
  std::string refusal;
  if (!jsc_value_is_string(message)) {
    refusal = "invalid message: expected JSON text";
  } else {
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const double units = jsc_value_to_double(length);
    g_object_unref(length);
    if (units > static_cast<double>(kMaxMessageBytes)) {
      refusal = message_too_large().message();
    } else {
      gchar* text = jsc_value_to_string(message);
      message_json = text != nullptr ? text : "";
      g_free(text);
    }
  }

  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  webkit_script_message_reply_ref(reply);
  Settle settle = [js, reply](const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(js, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(js);
  };
  if (!refusal.empty()) {
    settle(error_envelope(refusal));
  } else {
    deliver_message(caller, std::move(message_json), std::move(settle));
  }
}

bool GtkBackend::own_address(const char* uri) const { return origin_of(uri) == host_origin(); }

void GtkBackend::leave_for(const char* uri) {
  // A failure to open is the system browser's business; the window stays as it is.
  if (uri != nullptr && opens_in_browser(uri)) (void)open_external(uri);
}

Window* GtkBackend::window(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> GtkBackend::window_labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : windows_) labels.push_back(entry.first);
  return labels;
}

void GtkBackend::send_event(const std::string& window_label, const std::string& event_json) {
  auto it = windows_.find(window_label);
  if (it == windows_.end() || !own_address(it->second->committed_uri())) return;
  webkit_web_view_evaluate_javascript(it->second->web_view(), host_event_script(event_json).c_str(),
                                      -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::show_message_box(const std::string& title, const std::string& text) {
  GtkWindow* parent = nullptr;
  if (!windows_.empty()) parent = windows_.begin()->second->gtk_window();
  GtkWidget* box = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // Not modal and not waited for: the page goes on while the box is shown.
  g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(box);
}

Status GtkBackend::open_external(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return Status::OK();
  std::string text = error != nullptr ? error->message : "cannot open " + address;
  g_clear_error(&error);
  return Status::Error(text);
}

Status GtkBackend::add_status_icon(const StatusIconSetup& setup) {
  // Without a session bus no tray can find the item; the library would only complain.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return Status::OK();
  g_object_unref(bus);
  status_icon_ = std::make_unique<GtkShellStatusIcon>(
      setup, [this] { show_windows(); }, [this] { quit_requested(); });
  return Status::OK();
}

void GtkBackend::show_status(const StatusLine& line) {
  if (status_icon_) status_icon_->show_status(line);
}

// Always queued to the loop's thread, never run on the calling worker.
void GtkBackend::post(std::function<void()> task) { queue_on_loop(std::move(task)); }

GtkWindow* GtkBackend::gtk_window(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->gtk_window();
}

WebKitWebView* GtkBackend::web_view(const std::string& label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second->web_view();
}

void GtkBackend::load(const std::string& label, const std::string& url) {
  auto it = windows_.find(label);
  if (it != windows_.end()) it->second->load(url);
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kestrava::shell
