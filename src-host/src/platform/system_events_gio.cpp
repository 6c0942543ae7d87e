// Sleep and wake from logind on the system bus, network changes from GIO's network monitor,
// both heard on one thread that runs a GLib main context of the watcher's own (the GTK main
// loop, if any, is never needed).
#include "platform/system_events.h"

#include <gio/gio.h>

#include <future>
#include <string>
#include <utility>

#include "platform/system_event_names.h"

namespace kestrava::platform {

namespace {

Status from_error(const std::string& context, GError* error) {
  Status status = Status::Error(context + ": " + (error ? error->message : "unknown error"));
  g_clear_error(&error);
  return status;
}

}  // namespace

struct SystemEventWatcher::Impl {
  Callback on_event;
  guint quiet_ms = 1000;
  Status power;
  Status network;

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GThread* thread = nullptr;
  // Set on the thread before it runs the loop; read by start once the thread said so.
  std::promise<void> ready;

  // Owned by the thread, used only there.
  GDBusConnection* bus = nullptr;
  guint sleep_subscription = 0;
  GNetworkMonitor* monitor = nullptr;
  gulong network_handler = 0;
  GSource* quiet_timer = nullptr;

  ~Impl() {
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  static void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GVariant* parameters, gpointer self) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean start = FALSE;
    g_variant_get(parameters, "(b)", &start);
    static_cast<Impl*>(self)->on_event(start ? SystemEvent::kSuspending : SystemEvent::kResumed);
  }

  // Each change starts the quiet time anew; the event comes when it has passed.
  static void on_network_changed(GNetworkMonitor*, gboolean, gpointer data) {
    Impl* self = static_cast<Impl*>(data);
    self->stop_quiet_timer();
    self->quiet_timer = g_timeout_source_new(self->quiet_ms);
    g_source_set_callback(self->quiet_timer, &Impl::on_quiet, self, nullptr);
    g_source_attach(self->quiet_timer, self->context);
  }

  static gboolean on_quiet(gpointer data) {
    Impl* self = static_cast<Impl*>(data);
    g_source_unref(self->quiet_timer);
    self->quiet_timer = nullptr;
    self->on_event(SystemEvent::kNetworkChanged);
    return G_SOURCE_REMOVE;
  }

  void stop_quiet_timer() {
    if (!quiet_timer) return;
    g_source_destroy(quiet_timer);
    g_source_unref(quiet_timer);
    quiet_timer = nullptr;
  }

  // A connection of the watcher's own, not GIO's shared one: the shared one ends the
  // process when the bus goes away.
  Status listen_for_sleep() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!address) return from_error("no system bus", error);
    bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus) return from_error("the system bus cannot be reached", error);
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    sleep_subscription = g_dbus_connection_signal_subscribe(
        bus, logind::kBusName, logind::kManagerInterface, logind::kPrepareForSleep,
        logind::kObjectPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_prepare_for_sleep, this,
        nullptr);

    // Subscribed either way: a logind that starts later is heard. The caller learns that
    // nothing may come until then.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", logind::kBusName), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) return from_error("the system bus does not answer", error);
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    if (!owned)
      return Status::Error(std::string(logind::kBusName) +
                           " is not on the system bus: sleep and wake are heard once it is");
    return Status::OK();
  }

  // A monitor of the watcher's own, of the type GIO would pick, made while the watcher's
  // context is the thread's default: it reports there and nowhere else, whoever else in the
  // process uses the default monitor.
  Status listen_for_network(GType type) {
    GError* error = nullptr;
    gpointer made = g_initable_new(type, nullptr, &error, nullptr);
    if (!made) return from_error("the network monitor cannot start", error);
    monitor = G_NETWORK_MONITOR(made);
    network_handler =
        g_signal_connect(monitor, "network-changed", G_CALLBACK(&Impl::on_network_changed), this);
    if (g_strcmp0(g_type_name(type), "GNetworkMonitorBase") == 0)
      return Status::Error("GIO has no network monitor for this system: changes are not heard");
    return Status::OK();
  }

  void stop_listening() {
    stop_quiet_timer();
    if (monitor) {
      g_signal_handler_disconnect(monitor, network_handler);
      g_object_unref(monitor);
      monitor = nullptr;
    }
    if (bus) {
      g_dbus_connection_signal_unsubscribe(bus, sleep_subscription);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
      bus = nullptr;
    }
  }

  static gpointer run(gpointer data) {
    Impl* self = static_cast<Impl*>(data);
    // Asked before the watcher's context is the thread's default: GIO's default monitor,
    // when this makes it, belongs to the default main context as everywhere else in the
    // process, not to a context that ends with the watcher.
    const GType monitor_type = G_OBJECT_TYPE(g_network_monitor_get_default());
    g_main_context_push_thread_default(self->context);
    self->power = self->listen_for_sleep();
    self->network = self->listen_for_network(monitor_type);
    self->ready.set_value();
    g_main_loop_run(self->loop);
    self->stop_listening();
    // What the closed connection and the monitor still queued runs here, before the context
    // goes, and reports nothing: the callbacks are gone.
    while (g_main_context_iteration(self->context, FALSE)) {
    }
    g_main_context_pop_thread_default(self->context);
    return nullptr;
  }
};

Result<SystemEventWatcher> SystemEventWatcher::start(Callback on_event,
                                                     SystemEventOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->on_event = std::move(on_event);
  impl->quiet_ms = static_cast<guint>(options.network_quiet.count());
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  std::future<void> ready = impl->ready.get_future();
  GError* error = nullptr;
  impl->thread = g_thread_try_new("kestrava-events", &Impl::run, impl.get(), &error);
  if (!impl->thread) return from_error("the system event thread cannot start", error);
  ready.wait();
  return SystemEventWatcher(std::move(impl));
}

SystemEventWatcher::SystemEventWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SystemEventWatcher::SystemEventWatcher(SystemEventWatcher&&) noexcept = default;
SystemEventWatcher& SystemEventWatcher::operator=(SystemEventWatcher&& other) noexcept {
  if (this != &other) {
    stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

SystemEventWatcher::~SystemEventWatcher() { stop(); }

// The quit goes through the context, so that it counts even when the loop has not begun yet.
void SystemEventWatcher::stop() {
  if (!impl_) return;
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  g_thread_join(impl_->thread);
  impl_.reset();
}

const Status& SystemEventWatcher::power() const { return impl_->power; }
const Status& SystemEventWatcher::network() const { return impl_->network; }

}  // namespace kestrava::platform
