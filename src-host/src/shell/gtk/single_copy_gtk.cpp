// The single copy on Linux. On the session bus, the copy that runs holds a GtkApplication
// named by the program's identifier: a later launch registers the same name, finds it held
// and activates the running copy (kShow) or its "quit" action (kQuit). Without a session bus,
// the copy that holds a lock in the user's runtime folder listens on a socket beside it, and
// a later launch that finds the lock held connects to that socket and writes its wish, one
// byte (a connection that closes without one asks to show). The lock goes with the process
// that held it.
#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/product.h"
#include "platform/host_log.h"
#include "shell/single_copy.h"

namespace kestrava::shell {
namespace {

// How long a later launch without a session bus tries to reach the running copy's socket:
// 40 times, 50 ms apart.
constexpr int kConnectAttempts = 40;
constexpr gulong kConnectPause = 50'000;  // microseconds

// The action a later launch with kQuit activates on the running copy.
constexpr const char* kQuitAction = "quit";

// The one byte a later launch without a session bus writes to the running copy's socket.
constexpr char kShowByte = 's';
constexpr char kQuitByte = 'q';

std::string join_path(const char* base, const char* leaf) {
  gchar* joined = g_build_filename(base, leaf, nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

}  // namespace

struct SingleCopy::Place {
  ~Place() {
    if (service != nullptr) {
      g_socket_service_stop(service);
      g_object_unref(service);
    }
    if (lock >= 0) close(lock);
    if (application != nullptr) g_object_unref(application);
  }

  bool hand_over(LaunchWish wish);
  bool hand_over_without_bus(LaunchWish wish);
  static gboolean read_wish(GSocketService* service, GSocketConnection* connection, GObject* source,
                            gpointer self);

  std::function<void(LaunchWish)> on_wish;
  // Holds the program's name on the session bus while this copy runs.
  GtkApplication* application = nullptr;
  // Without a session bus: the lock held and the socket served while this copy runs.
  int lock = -1;
  GSocketService* service = nullptr;
};

SingleCopy::SingleCopy() : place_(std::make_unique<Place>()) {}
SingleCopy::~SingleCopy() = default;

bool SingleCopy::hand_over(LaunchWish wish, std::function<void(LaunchWish)> on_wish) {
  place_->on_wish = std::move(on_wish);
  return place_->hand_over(wish);
}

bool SingleCopy::Place::hand_over(LaunchWish wish) {
  // The application's start-up opens the display and stops the process when it cannot;
  // without a display there is no window to hand over to, and the backend's init() reports
  // the failure.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  application = gtk_application_new(product::kIdentifier, G_APPLICATION_DEFAULT_FLAGS);
  // A later launch's activation reaches this copy as the wish to show.
  g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<Place*>(self)->on_wish(LaunchWish::kShow);
                   }),
                   this);
  GSimpleAction* quit_action = g_simple_action_new(kQuitAction, nullptr);
  g_signal_connect(quit_action, "activate",
                   G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer self) {
                     static_cast<Place*>(self)->on_wish(LaunchWish::kQuit);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(quit_action));
  g_object_unref(quit_action);
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    platform::log_message(std::string("cannot take the program's name on the session bus: ") +
                          (error != nullptr ? error->message : "unknown error"));
    g_clear_error(&error);
    return false;
  }
  // Without a session bus the application registers as a copy of its own.
  if (g_application_get_dbus_connection(G_APPLICATION(application)) == nullptr)
    return hand_over_without_bus(wish);
  if (!g_application_get_is_remote(G_APPLICATION(application))) return false;
  if (wish == LaunchWish::kQuit) {
    g_action_group_activate_action(G_ACTION_GROUP(application), kQuitAction, nullptr);
  } else {
    g_application_activate(G_APPLICATION(application));
  }
  // The call is only queued on the bus connection: it is sent before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

bool SingleCopy::Place::hand_over_without_bus(LaunchWish wish) {
  // With no runtime folder, every launch runs a copy of its own.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  const std::string base = join_path(runtime, product::kIdentifier);
  const std::string lock_path = base + ".lock";
  const std::string socket_path = base + ".socket";
  const int held = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (held < 0) return false;
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  if (flock(held, LOCK_EX | LOCK_NB) != 0) {
    close(held);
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
    close(held);
    g_object_unref(address);
    return false;
  }
  lock = held;
  unlink(socket_path.c_str());
  service = g_socket_service_new();
  const bool listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, nullptr);
  g_object_unref(address);
  if (!listening) {
    g_object_unref(service);
    service = nullptr;
    return false;
  }
  g_signal_connect(service, "incoming", G_CALLBACK(read_wish), this);
  g_socket_service_start(service);
  return false;
}

namespace {

// The running copy's reading of one connection: the byte it carries, then nothing more.
struct WishRead {
  const std::function<void(LaunchWish)>* on_wish;
  GSocketConnection* connection;
  char byte = kShowByte;
};

}  // namespace

// The byte is read without blocking the loop: a connection that never writes holds nothing.
gboolean SingleCopy::Place::read_wish(GSocketService*, GSocketConnection* connection, GObject*,
                                      gpointer self) {
  auto* read = new WishRead{&static_cast<Place*>(self)->on_wish,
                            G_SOCKET_CONNECTION(g_object_ref(connection))};
  g_input_stream_read_async(
      g_io_stream_get_input_stream(G_IO_STREAM(connection)), &read->byte, 1, G_PRIORITY_DEFAULT,
      nullptr,
      [](GObject* stream, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WishRead> read(static_cast<WishRead*>(data));
        const gssize got = g_input_stream_read_finish(G_INPUT_STREAM(stream), result, nullptr);
        g_object_unref(read->connection);
        (*read->on_wish)(got == 1 && read->byte == kQuitByte ? LaunchWish::kQuit
                                                             : LaunchWish::kShow);
      },
      read);
  return TRUE;
}

}  // namespace kestrava::shell
