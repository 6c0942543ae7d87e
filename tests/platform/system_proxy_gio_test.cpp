#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/bridge.h"
#include "host_support.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

// Reads back through GSettings itself, from the keyfile this test process writes to.
class GnomeProxy {
 public:
  explicit GnomeProxy(const char* schema = "org.gnome.system.proxy")
      : settings_(g_settings_new(schema)) {}
  ~GnomeProxy() { g_object_unref(settings_); }
  std::string text(const char* key) const {
    gchar* value = g_settings_get_string(settings_, key);
    std::string out(value);
    g_free(value);
    return out;
  }
  int number(const char* key) const { return g_settings_get_int(settings_, key); }
  std::vector<std::string> list(const char* key) const {
    gchar** values = g_settings_get_strv(settings_, key);
    std::vector<std::string> out;
    for (gchar** v = values; *v != nullptr; ++v) out.emplace_back(*v);
    g_strfreev(values);
    return out;
  }

 private:
  GSettings* settings_;
};

TEST(GnomeProxyTest, SwitchOnPointsEveryProtocolAtTheListenerAndOffOnlyChangesMode) {
  test::TempDir tmp;
  AppState state;
  auto bridge = test::bridge_for(state, test::test_env(tmp.path()));

  test::Answer on = test::call(*bridge, "set_system_proxy", {{"enable", true}});
  EXPECT_EQ(on.json,
            R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  EXPECT_EQ(GnomeProxy().text("mode"), "manual");
  for (const char* child : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                            "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(GnomeProxy(child).text("host"), "127.0.0.1") << child;
    EXPECT_EQ(GnomeProxy(child).number("port"), product::kListenerPort) << child;
  }
  const std::vector<std::string> bypass = {"localhost",  "127.0.0.0/8",   "::1",
                                           "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                           "*.local"};
  EXPECT_EQ(GnomeProxy().list("ignore-hosts"), bypass);

  // The write reached the store before the reply, not only this process's cache.
  const char* config_home = g_getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  std::string keyfile =
      test::read_file(std::filesystem::path(config_home) / "glib-2.0" / "settings" / "keyfile");
  EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos) << keyfile;

  test::Answer off = test::call(*bridge, "set_system_proxy", {{"enable", false}});
  EXPECT_EQ(off.json,
            R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
  EXPECT_EQ(GnomeProxy().text("mode"), "none");
  EXPECT_EQ(GnomeProxy("org.gnome.system.proxy.http").text("host"), "127.0.0.1");
  EXPECT_EQ(GnomeProxy().list("ignore-hosts"), bypass);
}

// GLib's settings objects are not safe to use from two threads at once; switches issued back
// to back, as fast as the page can send them, reach the store one at a time: every one is
// answered with success, and the store and the state keep the one issued last.
TEST(GnomeProxyTest, HundredsOfOverlappingSwitchesAllSucceedAndTheLastOneStays) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  // How many calls are inside GSettings at once.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  env.switch_system_proxy = [&](bool enable) {
    const int now = ++inside;
    int seen = most_inside;
    while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
    }
    Status s = platform::write_system_proxy(enable);
    --inside;
    return s;
  };
  AppState state;
  std::mutex lock;
  std::condition_variable done;
  int answered = 0;
  std::vector<std::string> failures;
  {
    auto bridge = test::bridge_for(state, env);
    constexpr int kCalls = 300;
    for (int i = 0; i < kCalls; ++i) {
      bridge->invoke("set_system_proxy", {{"enable", i % 3 != 0}}, [&](Result<Reply> result) {
        std::lock_guard<std::mutex> guard(lock);
        if (!result.ok()) failures.push_back(result.message());
        ++answered;
        done.notify_all();
      });
      // Status beside them, as the page asks for it while switches are under way.
      if (i % 10 == 0) bridge->invoke("status", nlohmann::json::object(), [](Result<Reply>) {});
    }
    std::unique_lock<std::mutex> guard(lock);
    done.wait(guard, [&] { return answered == kCalls; });
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(most_inside, 1) << "GSettings was entered from two threads at once";
  // The last call (i = 299) switched on.
  EXPECT_TRUE(state.proxy_enabled());
  EXPECT_EQ(GnomeProxy().text("mode"), "manual");
  const char* config_home = g_getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  EXPECT_NE(
      test::read_file(std::filesystem::path(config_home) / "glib-2.0" / "settings" / "keyfile")
          .find("mode='manual'"),
      std::string::npos);
}

}  // namespace
}  // namespace kestrava
