#include "shell/gtk/backend_gtk.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <csignal>

#include "base/data_folder.h"
#include "platform/paths.h"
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

// Names the windows' class, which the desktop file's StartupWMClass matches: before the
// single copy or init() opens the display.
void name_program() {
  if (g_get_prgname() == nullptr) g_set_prgname("kestrava");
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
                  ".postMessage(message).then(JSON.parse)") {
  name_program();
}

GtkBackend::~GtkBackend() {
  close_windows();
  if (context_ != nullptr) g_object_unref(context_);
}

Status GtkBackend::init() {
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
  if (Status s = label_free(window_spec.label); !s.ok()) return s;
  if (context_ == nullptr) {
    // The web view keeps the page's storage between runs in the program's data folder.
    const std::string data = platform::path_to_utf8(data_folder::web_view_dir(
        data_folder::in(platform::path_from_utf8(g_get_user_data_dir()))));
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
  keep_window(std::move(window)).load(url);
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

void GtkBackend::send_event(const std::string& window_label, const std::string& event_json) {
  GtkShellWindow* shown = window_as<GtkShellWindow>(window_label);
  if (shown == nullptr || !own_address(shown->committed_uri())) return;
  webkit_web_view_evaluate_javascript(shown->web_view(), host_event_script(event_json).c_str(), -1,
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkBackend::show_message_box(const std::string& title, const std::string& text,
                                  std::function<void()> closed) {
  GtkShellWindow* parent = first_window<GtkShellWindow>();
  GtkWidget* box = gtk_message_dialog_new(parent != nullptr ? parent->gtk_window() : nullptr,
                                          GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(box), title.c_str());
  // Not modal and not waited for: the page goes on while the box is shown. Any answer
  // closes it, the window manager's close as well; a box that goes with its window at the
  // program's end does not count as closed by the user.
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkWidget* shown, gint, gpointer data) {
        const std::function<void()> then = *static_cast<std::function<void()>*>(data);
        gtk_widget_destroy(shown);
        if (then) then();
      }),
      new std::function<void()>(std::move(closed)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags{});
  gtk_widget_show(box);
}

Status GtkBackend::open_external(const std::string& address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error)) return Status::OK();
  std::string text = error != nullptr ? error->message : "cannot open " + address;
  g_clear_error(&error);
  return Status::Error(text);
}

// Always queued to the loop's thread, never run on the calling worker.
void GtkBackend::post(std::function<void()> task) { queue_on_loop(std::move(task)); }

GtkWindow* GtkBackend::gtk_window(const std::string& label) const {
  GtkShellWindow* shown = window_as<GtkShellWindow>(label);
  return shown == nullptr ? nullptr : shown->gtk_window();
}

WebKitWebView* GtkBackend::web_view(const std::string& label) const {
  GtkShellWindow* shown = window_as<GtkShellWindow>(label);
  return shown == nullptr ? nullptr : shown->web_view();
}

void GtkBackend::load(const std::string& label, const std::string& url) {
  if (GtkShellWindow* shown = window_as<GtkShellWindow>(label)) shown->load(url);
}

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace kestrava::shell
