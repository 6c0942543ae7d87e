#include <gio/gio.h>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/bridge.h"
#include "host_support.h"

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
  EXPECT_EQ(on.json, R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  EXPECT_EQ(GnomeProxy().text("mode"), "manual");
  for (const char* child : {"org.gnome.system.proxy.http", "org.gnome.system.proxy.https",
                            "org.gnome.system.proxy.socks"}) {
    EXPECT_EQ(GnomeProxy(child).text("host"), "127.0.0.1") << child;
    EXPECT_EQ(GnomeProxy(child).number("port"), 2080) << child;
  }
  const std::vector<std::string> bypass = {"localhost",      "127.0.0.0/8",   "::1",
                                           "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16",
                                           "*.local"};
  EXPECT_EQ(GnomeProxy().list("ignore-hosts"), bypass);

  // The write reached the store before the reply, not only this process's cache.
  const char* config_home = g_getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  std::string keyfile = test::read_file(std::filesystem::path(config_home) / "glib-2.0" / "settings" / "keyfile");
  EXPECT_NE(keyfile.find("mode='manual'"), std::string::npos) << keyfile;

  test::Answer off = test::call(*bridge, "set_system_proxy", {{"enable", false}});
  EXPECT_EQ(off.json, R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
  EXPECT_EQ(GnomeProxy().text("mode"), "none");
  EXPECT_EQ(GnomeProxy("org.gnome.system.proxy.http").text("host"), "127.0.0.1");
  EXPECT_EQ(GnomeProxy().list("ignore-hosts"), bypass);
}

}  // namespace
}  // namespace kestrava
