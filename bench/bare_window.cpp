// The baseline of the benchmarks: a bare GTK window with a WebKitGTK web view that serves the
// same compiled-in page from the same kind of custom scheme ("kestrava://localhost"), with the
// host's own bridge script and command names (so the page finds the bridge it is written
// for, whatever it gains) over one script message with reply, answered at once with a fixed
// status record whatever is asked. No command dispatch, worker pool, permission check or
// facilities: what the client adds over this is what the benchmarks measure.
//
// It is observed the same way as the client's test build: the Unix socket named by
// KESTRAVA_TEST_DRIVER answers the driver protocol's page ops ("eval", "wait_load",
// "navigate"; shell/gtk/driver_protocol.h, tests/support/driver.mjs).
//
// Without arguments the web view has WebKitGTK's default settings. The benchmarks measure
// the client's changes to them one at a time with:
//   --set PROPERTY=VALUE    a WebKitSettings property: true/false, or an enumeration's nick
//   --cache-model NICK      the web context's cache model (web-browser, document-viewer, ...)
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/manifest.h"
#include "core/commands.h"
#include "shell/gtk/driver_protocol.h"
#include "shell/page_files.h"
#include "shell/page_scripts.h"
#include "shell/router.h"

namespace {

constexpr const char* kStatusReply =
    R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})";

// The page reaches the baseline's handler exactly as the client's page reaches its host:
// one message with a reply, the reply travelling as JSON text.
constexpr const char* kPostMessage =
    "(message) => window.webkit.messageHandlers.bare.postMessage(message).then(JSON.parse)";

struct Bare {
  kestrava::Manifest manifest;
  std::vector<std::string> settings;  // PROPERTY=VALUE
  std::string cache_model;
  // the reply to every message: the status record in the host's envelope
  std::string answer = kestrava::shell::value_envelope(kStatusReply);
  WebKitWebView* view = nullptr;
};

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  const std::string path = uri != nullptr ? g_uri_get_path(uri) : "/";
  if (uri != nullptr) g_uri_unref(uri);
  kestrava::shell::Response response = kestrava::shell::serve_page_file(
      bare->manifest.page_files, bare->manifest.content_policy, path);
  auto* body = new std::string(std::move(response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* answer =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  g_bytes_unref(bytes);
  webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
  webkit_uri_scheme_response_set_content_type(answer, response.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.media_type.c_str());
  for (const auto& [name, value] : response.headers)
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer data) {
  const auto* bare = static_cast<const Bare*>(data);
  JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), bare->answer.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
  return TRUE;
}

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "kestrava-bench-bare: %s\n", text.c_str());
  std::exit(2);
}

WebKitWebContext* make_context(Bare* bare) {
  gchar* data = g_build_filename(g_get_user_data_dir(), "kestrava-bench-bare", "webview", nullptr);
  gchar* cache =
      g_build_filename(g_get_user_cache_dir(), "kestrava-bench-bare", "webview", nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(context, "kestrava", answer_request, bare, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(
      webkit_web_context_get_security_manager(context), "kestrava");
  if (!bare->cache_model.empty()) {
    GEnumClass* models = G_ENUM_CLASS(g_type_class_ref(WEBKIT_TYPE_CACHE_MODEL));
    const GEnumValue* model = g_enum_get_value_by_nick(models, bare->cache_model.c_str());
    if (model == nullptr) die("unknown cache model " + bare->cache_model);
    webkit_web_context_set_cache_model(context, static_cast<WebKitCacheModel>(model->value));
    g_type_class_unref(models);
  }
  return context;
}

// One "PROPERTY=VALUE" of the web view's settings, by the property's own type.
void apply_setting(WebKitSettings* settings, const std::string& assignment) {
  const std::size_t eq = assignment.find('=');
  const std::string name = assignment.substr(0, eq);
  const std::string text = eq == std::string::npos ? "" : assignment.substr(eq + 1);
  GParamSpec* property = g_object_class_find_property(G_OBJECT_GET_CLASS(settings), name.c_str());
  if (property == nullptr || eq == std::string::npos) die("no setting " + assignment);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, property->value_type);
  if (property->value_type == G_TYPE_BOOLEAN && (text == "true" || text == "false")) {
    g_value_set_boolean(&value, text == "true");
  } else if (G_TYPE_IS_ENUM(property->value_type)) {
    GEnumClass* values = G_ENUM_CLASS(g_type_class_ref(property->value_type));
    const GEnumValue* named = g_enum_get_value_by_nick(values, text.c_str());
    if (named == nullptr) die("no value " + assignment);
    g_value_set_enum(&value, named->value);
    g_type_class_unref(values);
  } else {
    die("cannot set " + assignment);
  }
  g_object_set_property(G_OBJECT(settings), name.c_str(), &value);
  g_value_unset(&value);
}

WebKitUserContentManager* make_content_manager(Bare* bare) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  const gchar* allow[] = {"kestrava://localhost/*", nullptr};
  const std::string bridge = kestrava::shell::bridge_script(
      kPostMessage, kestrava::command_names(kestrava::host_commands()));
  WebKitUserScript* script =
      webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "bare", nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::bare", G_CALLBACK(on_message),
                   bare);
  return manager;
}

void open_window(Bare* bare) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Kestrava");
  gtk_window_set_default_size(GTK_WINDOW(window), 920, 620);
  WebKitWebContext* context = make_context(bare);
  WebKitUserContentManager* content = make_content_manager(bare);
  WebKitSettings* settings = webkit_settings_new();
  for (const std::string& assignment : bare->settings) apply_setting(settings, assignment);
  bare->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                   "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare->view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(bare->view, "kestrava://localhost/index.html");
}

// Observed only when KESTRAVA_TEST_DRIVER names a socket.
bool listen_for_driver(Bare* bare) {
  const char* path = std::getenv("KESTRAVA_TEST_DRIVER");
  if (path == nullptr || *path == '\0') return true;  // runs without being observed
  kestrava::shell::driver::Ops ops;
  kestrava::shell::driver::add_page_ops(ops, bare->view);
  return kestrava::shell::driver::listen(path, std::move(ops)).ok();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  kestrava::Result<kestrava::Manifest> built = kestrava::materialise_manifest();
  if (!built.ok()) {
    std::fprintf(stderr, "manifest: %s\n", built.message().c_str());
    return 1;
  }
  auto* bare = new Bare{std::move(built).value()};
  for (int i = 1; i < argc; i++) {
    const std::string option = argv[i];
    if (i + 1 == argc) die("no value after " + option);
    if (option == "--set") {
      bare->settings.emplace_back(argv[++i]);
    } else if (option == "--cache-model") {
      bare->cache_model = argv[++i];
    } else {
      die("unknown option " + option);
    }
  }
  open_window(bare);
  if (!listen_for_driver(bare)) {
    std::fprintf(stderr, "cannot listen on KESTRAVA_TEST_DRIVER\n");
    return 2;
  }
  gtk_main();
  return 0;
}
