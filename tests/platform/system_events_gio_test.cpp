// The system event watcher against a logind of the test's own on a private bus daemon (given
// as the system bus), and against route changes in a network namespace of the test's own.
#include "platform/system_events.h"

#include <gio/gio.h>
#include <net/if.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_event_names.h"
#include "temp_dir.h"

namespace kestrava {
namespace {

using platform::SystemEvent;
using platform::SystemEventWatcher;
namespace logind = platform::logind;

// What the watcher reported, in order, and on which thread.
class Heard {
 public:
  SystemEventWatcher::Callback callback() {
    return [this](SystemEvent event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The events once there are at least `count` (or all there are after a minute).
  std::vector<SystemEvent> at_least(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SystemEvent> events_;
  std::vector<std::thread::id> threads_;
};

// A bus daemon of the test's own, named to the watcher as the system bus.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    GError* error = nullptr;
    daemon_ = g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "dbus-daemon", "--session",
                               "--nofork", "--print-address=1", nullptr);
    if (!daemon_) {
      ADD_FAILURE() << "dbus-daemon: " << error->message;
      g_clear_error(&error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon_));
    gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, &error);
    g_object_unref(out);
    if (!line) {
      ADD_FAILURE() << "no address from dbus-daemon";
      g_clear_error(&error);
      return;
    }
    address_ = line;
    g_free(line);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!daemon_) return;
    g_subprocess_force_exit(daemon_);
    g_subprocess_wait(daemon_, nullptr, nullptr);
    g_object_unref(daemon_);
  }
  const std::string& address() const { return address_; }

 private:
  GSubprocess* daemon_ = nullptr;
  std::string address_;
};

// One client of the private bus: logind itself once it owns logind's name.
class BusClient {
 public:
  explicit BusClient(const std::string& address) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
  }
  ~BusClient() {
    if (connection_) g_object_unref(connection_);
  }

  // Takes logind's name; true when this client is its owner now.
  bool own_logind_name() {
    GVariant* reply = call("RequestName", g_variant_new("(su)", logind::kBusName, 0u));
    if (!reply) return false;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
  }

  void emit(const char* path, const char* interface, const char* member, GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, nullptr, path, interface, member, parameters,
                                       &error)) {
      ADD_FAILURE() << error->message;
      g_clear_error(&error);
    }
    // A round trip through the daemon: what was sent before has been passed on when it ends.
    if (GVariant* reply = call("GetId", nullptr)) g_variant_unref(reply);
  }

  void prepare_for_sleep(bool start) {
    emit(logind::kObjectPath, logind::kManagerInterface, logind::kPrepareForSleep,
         g_variant_new("(b)", start));
  }

 private:
  GVariant* call(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        method, parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
      ADD_FAILURE() << method << ": " << error->message;
      g_clear_error(&error);
    }
    return reply;
  }

  GDBusConnection* connection_ = nullptr;
};

TEST(SystemEventsLogindTest, SleepAndWakeAreReportedOnceEachOnTheWatchersThread) {
  PrivateSystemBus bus;
  ASSERT_FALSE(bus.address().empty());
  BusClient login(bus.address());
  ASSERT_TRUE(login.own_logind_name());

  Heard heard;
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  EXPECT_TRUE(watcher->power().ok()) << watcher->power().message();

  // Signals that only look like it, sent before the real ones, in the same order.
  struct Unlike {
    const char* what;
    const char* path;
    const char* interface;
    const char* member;
    GVariant* parameters;
  };
  const Unlike unlike[] = {
      {"another object", "/org/freedesktop/login1/seat/seat0", logind::kManagerInterface,
       logind::kPrepareForSleep, g_variant_new("(b)", FALSE)},
      {"another interface", logind::kObjectPath, "org.freedesktop.login1.Session",
       logind::kPrepareForSleep, g_variant_new("(b)", FALSE)},
      {"another signal", logind::kObjectPath, logind::kManagerInterface, "PrepareForShutdown",
       g_variant_new("(b)", FALSE)},
      {"another argument type", logind::kObjectPath, logind::kManagerInterface,
       logind::kPrepareForSleep, g_variant_new("(s)", "false")},
  };
  for (const Unlike& signal : unlike) {
    SCOPED_TRACE(signal.what);
    login.emit(signal.path, signal.interface, signal.member, signal.parameters);
  }
  login.prepare_for_sleep(true);
  login.prepare_for_sleep(false);
  // A copy of either would come before the wake, being sent before it.
  EXPECT_EQ(heard.at_least(2),
            (std::vector<SystemEvent>{SystemEvent::kSuspending, SystemEvent::kResumed}));

  // The same signal from a client that does not own logind's name counts for nothing.
  BusClient impostor(bus.address());
  impostor.prepare_for_sleep(false);
  login.prepare_for_sleep(true);
  EXPECT_EQ(heard.at_least(3),
            (std::vector<SystemEvent>{SystemEvent::kSuspending, SystemEvent::kResumed,
                                      SystemEvent::kSuspending}));

  const std::vector<std::thread::id> threads = heard.threads();
  for (const std::thread::id& thread : threads) {
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, threads.front());
  }
}

TEST(SystemEventsLogindTest, ALogindThatComesLaterIsStillHeard) {
  PrivateSystemBus bus;
  ASSERT_FALSE(bus.address().empty());
  Heard heard;
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  EXPECT_NE(watcher->power().message().find(logind::kBusName), std::string::npos)
      << watcher->power().message();

  BusClient login(bus.address());
  ASSERT_TRUE(login.own_logind_name());
  login.prepare_for_sleep(false);
  EXPECT_EQ(heard.at_least(1), (std::vector<SystemEvent>{SystemEvent::kResumed}));
}

TEST(SystemEventsLogindTest, NoSystemBusIsAStatusAndTheWatcherStillStarts) {
  test::TempDir tmp;
  const std::string address = "unix:path=" + (tmp.path() / "no-bus").string();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  Heard heard;
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  EXPECT_FALSE(watcher->power().ok());
  EXPECT_NE(watcher->power().message().find("system bus"), std::string::npos)
      << watcher->power().message();
  EXPECT_TRUE(watcher->network().ok()) << watcher->network().message();
}

// Route changes, made in a network namespace of the test's own (an unprivileged user
// namespace with it), so that nothing of the machine's own network is touched.
constexpr const char* kInNamespace = "KESTRAVA_TEST_IN_NETWORK_NAMESPACE";
constexpr const char* kInterface = "kwake0";
constexpr const char* kPeer = "kwake1";

int run(const std::string& command) { return std::system((command + " 2>&1").c_str()); }

std::vector<std::string> interface_names() {
  std::vector<std::string> names;
  if (struct if_nameindex* all = if_nameindex()) {
    for (struct if_nameindex* one = all; one->if_index != 0; ++one)
      names.emplace_back(one->if_name);
    if_freenameindex(all);
  }
  return names;
}

// Whether GIO's default network monitor reports a change on the default main context, run
// here on the test's thread (and not on some other thread).
class DefaultMonitorReports {
 public:
  DefaultMonitorReports() {
    handler_ = g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                G_CALLBACK(&DefaultMonitorReports::on_changed), this);
  }
  ~DefaultMonitorReports() {
    g_signal_handler_disconnect(g_network_monitor_get_default(), handler_);
  }

  // Runs the default main context until the monitor has reported (a minute at most).
  bool reported_here() {
    bool given_up = false;
    GSource* limit = g_timeout_source_new_seconds(60);
    g_source_set_callback(
        limit,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &given_up, nullptr);
    g_source_attach(limit, nullptr);
    while (!given_up && !reported()) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    std::lock_guard<std::mutex> lock(mutex_);
    return !threads_.empty() && threads_.front() == std::this_thread::get_id();
  }

 private:
  static void on_changed(GNetworkMonitor*, gboolean, gpointer self) {
    auto* reports = static_cast<DefaultMonitorReports*>(self);
    std::lock_guard<std::mutex> lock(reports->mutex_);
    reports->threads_.push_back(std::this_thread::get_id());
  }
  bool reported() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !threads_.empty();
  }

  gulong handler_ = 0;
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

TEST(SystemEventsNetworkTest, ABurstOfRouteChangesIsOneEvent) {
  if (!std::getenv(kInNamespace)) {
    // Run again, only this case, inside a namespace of its own.
    if (run("unshare -rn true >/dev/null") != 0 || run("ip -V >/dev/null") != 0)
      GTEST_SKIP() << "no unprivileged network namespace (unshare -rn) or no ip command here";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(run(std::string(kInNamespace) + "=1 unshare -rn '" + self +
                  "' --gtest_filter=SystemEventsNetworkTest.ABurstOfRouteChangesIsOneEvent"),
              0);
    return;
  }

  // A namespace of its own: loopback alone, until the test adds its interface.
  ASSERT_EQ(interface_names(), std::vector<std::string>{"lo"});
  const std::string dev = std::string(" dev ") + kInterface;
  // A dummy interface, or a veth pair where the kernel has no dummy driver.
  const std::string add = std::string("ip link add ") + kInterface;
  // Without IPv6 link-local addresses: their duplicate detection would change routes of its
  // own, seconds later, amid the test's changes.
  const std::string no_ipv6_address = " addrgenmode none up";
  if (run(add + " type dummy >/dev/null") != 0) {
    ASSERT_EQ(run(add + " type veth peer name " + kPeer), 0);
    ASSERT_EQ(run(std::string("ip link set dev ") + kPeer + no_ipv6_address), 0);
  }
  ASSERT_EQ(run("ip link set" + dev + no_ipv6_address), 0);
  ASSERT_EQ(run("ip addr add 10.77.0.2/24" + dev), 0);

  // No system bus here: sleep and wake go unheard, the network does not.
  test::TempDir tmp;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp.path() / "no-bus").string()).c_str(), 1);
  Heard heard;
  platform::SystemEventOptions options;
  options.network_quiet = std::chrono::milliseconds(2500);
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback(), options);
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  ASSERT_TRUE(watcher->network().ok()) << watcher->network().message();
  // The watcher was the first here to ask GIO for its default monitor: that one still
  // reports on the default main context, to whoever else in the process uses it.
  DefaultMonitorReports default_monitor;

  // Changes well inside the quiet time of each other.
  const std::string burst[] = {"ip route add default" + dev, "ip route add 10.78.0.0/24" + dev,
                               "ip route add 10.79.0.0/24" + dev,
                               "ip route del 10.78.0.0/24" + dev};
  for (const std::string& change : burst) {
    ASSERT_EQ(run(change), 0) << change;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(heard.at_least(1), std::vector<SystemEvent>{SystemEvent::kNetworkChanged});

  // A later change is an event of its own; a second event of the burst would have come first.
  ASSERT_EQ(run("ip route del default" + dev), 0);
  EXPECT_EQ(heard.at_least(2),
            (std::vector<SystemEvent>{SystemEvent::kNetworkChanged, SystemEvent::kNetworkChanged}));
  EXPECT_TRUE(default_monitor.reported_here());
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace kestrava
