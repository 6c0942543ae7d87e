// The single copy on Linux. On the session bus, the copy that runs holds a GtkApplication
// named by the program's identifier: a later launch registers the same name, finds it held
// and activates the running copy (kShow). Without a session bus, the copy that holds a lock
// in the user's runtime folder listens on a socket beside it, and a later launch that finds
// the lock held connects to that socket and writes its wish, one byte (a connection that
// closes without one asks to show). The runtime folder is used only when it is the user's
// own and closed to everyone else; the socket is the user's alone. The lock goes with the
// process that held it.
//
// A launch with kQuit never takes the name or the lock, not even for a moment (a launch at
// that moment would hand its wish to a process about to end): it calls the running copy's
// "quit" action on the bus, or writes its byte to the socket, and finds no copy when nothing
// answers.
#include <fcntl.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/product.h"
#include "base/status.h"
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

// The runtime folder's only mode: the user's alone.
constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kSocketMode = 0600;

std::string join_path(const char* base, const char* leaf) {
  gchar* joined = g_build_filename(base, leaf, nullptr);
  std::string out(joined);
  g_free(joined);
  return out;
}

// GApplication's object path for an application id: "/" and the id, its dots as slashes and
// its dashes as underscores.
std::string object_path_of(const char* id) {
  std::string path = std::string("/") + id;
  for (char& c : path) {
    if (c == '.') c = '/';
    if (c == '-') c = '_';
  }
  return path;
}

// Where the lock and the socket lie without a session bus: the runtime folder, when there is
// one (without it, every launch runs a copy of its own).
const char* runtime_folder() {
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  return runtime == nullptr || *runtime == '\0' ? nullptr : runtime;
}

// Another user who owns the folder, or can reach into it, could take the lock or answer on
// the socket in this copy's place.
Status check_private_folder(const char* folder) {
  struct stat info {};
  if (stat(folder, &info) != 0)
    return Status::Error(std::string("the runtime folder ") + folder + " cannot be read");
  if (!S_ISDIR(info.st_mode))
    return Status::Error(std::string("the runtime folder ") + folder + " is not a folder");
  if (info.st_uid != geteuid()) {
    return Status::Error(std::string("the runtime folder ") + folder + " belongs to user " +
                         std::to_string(info.st_uid) + ", not to this user (" +
                         std::to_string(geteuid()) + ")");
  }
  if ((info.st_mode & 07777) != kPrivateFolderMode) {
    gchar* mode = g_strdup_printf("%04o", static_cast<unsigned>(info.st_mode & 07777));
    Status refused = Status::Error(std::string("the runtime folder ") + folder + " has mode " +
                                   mode + ", not 0700: others can reach into it");
    g_free(mode);
    return refused;
  }
  return Status::OK();
}

// The runtime folder when it is private, or nothing (the refusal logged: the launch then
// runs as a copy of its own, as when the name on the bus cannot be taken).
const char* private_runtime_folder() {
  const char* folder = runtime_folder();
  if (folder == nullptr) return nullptr;
  if (Status s = check_private_folder(folder); !s.ok()) {
    platform::log_message("cannot keep one copy of the program without a session bus: " +
                          s.message());
    return nullptr;
  }
  return folder;
}

std::string lock_path_in(const char* folder) {
  return join_path(folder, product::kIdentifier) + ".lock";
}
std::string socket_path_in(const char* folder) {
  return join_path(folder, product::kIdentifier) + ".socket";
}

// Writes `byte` to the running copy's socket; false when no copy listens there.
bool write_to_socket(const std::string& socket_path, char byte, int attempts) {
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GSocketClient* client = g_socket_client_new();
  GSocketConnection* connection = nullptr;
  for (int attempt = 0; connection == nullptr && attempt < attempts; ++attempt) {
    if (attempt > 0) g_usleep(kConnectPause);
    connection = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
  }
  g_object_unref(client);
  g_object_unref(address);
  if (connection == nullptr) return false;
  // A copy runs either way: a byte that does not arrive reads as the wish to show.
  (void)g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(connection)), &byte, 1,
                                  nullptr, nullptr, nullptr);
  g_object_unref(connection);
  return true;
}

// kQuit: the running copy's quit action called on the bus without owning anything there,
// or its socket written to; false when no copy answers.
bool ask_running_copy_to_quit() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    const char* folder = private_runtime_folder();
    // One attempt: a copy that listens answers at once, and a copy that does not yet is no
    // more than about to start.
    return folder != nullptr && write_to_socket(socket_path_in(folder), kQuitByte, 1);
  }
  const std::string object_path = object_path_of(product::kIdentifier);
  // No auto-start: a service file of the name must not start a copy only to end it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, product::kIdentifier, object_path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new_parsed("(%s, @av [], @a{sv} {})", kQuitAction), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    // No owner of the name is the plain answer that no copy runs; anything else is told.
    if (!g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) &&
        !g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
      platform::log_message(std::string("the running copy did not take the quit: ") +
                            error->message);
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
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
  if (wish == LaunchWish::kQuit) return ask_running_copy_to_quit();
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
  if (wish == LaunchWish::kStay) return true;
  g_application_activate(G_APPLICATION(application));
  // The call is only queued on the bus connection: it is sent before the process ends.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application)))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

bool SingleCopy::Place::hand_over_without_bus(LaunchWish wish) {
  const char* folder = private_runtime_folder();
  if (folder == nullptr) return false;
  const std::string socket_path = socket_path_in(folder);
  const int held =
      open(lock_path_in(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (held < 0) return false;
  if (flock(held, LOCK_EX | LOCK_NB) != 0) {
    close(held);
    if (wish == LaunchWish::kStay) return true;
    // The copy that holds the lock may not listen yet: it is given a moment to start.
    return write_to_socket(socket_path, kShowByte, kConnectAttempts);
  }
  lock = held;
  unlink(socket_path.c_str());
  // Bound, made the user's alone, and only then listened on: no one can connect while the
  // socket still has the mode the umask gave it, and the umask, which every thread of the
  // process shares, is left alone. The folder is the user's alone, so the name is not
  // swapped between the bind and the change of mode.
  GSocketAddress* address = g_unix_socket_address_new(socket_path.c_str());
  GSocket* socket =
      g_socket_new(G_SOCKET_FAMILY_UNIX, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_DEFAULT, nullptr);
  const bool bound = socket != nullptr && g_socket_bind(socket, address, FALSE, nullptr) &&
                     chmod(socket_path.c_str(), kSocketMode) == 0 &&
                     g_socket_listen(socket, nullptr);
  g_object_unref(address);
  service = g_socket_service_new();
  const bool listening =
      bound && g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, nullptr);
  if (socket != nullptr) g_object_unref(socket);
  if (!listening) {
    platform::log_message("cannot listen for later launches on " + socket_path);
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
