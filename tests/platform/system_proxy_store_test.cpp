// GNOME's proxy switch against the settings store this process was started with
// (KESTRAVA_TEST_STORE, one process per store, since GLib picks its store once):
//   memory    GSettings' in-memory backend: nothing would persist
//   blocked   the keyfile backend whose file cannot be written (a folder stands in its place)
//   dconf     dconf in a private D-Bus session (the test runs under dbus-run-session)
#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/bridge.h"
#include "core/proxy_keeper.h"
#include "gnome_proxy.h"
#include "host_support.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOff =
    R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})";
constexpr const char* kOn =
    R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})";

std::string store() {
  const char* name = std::getenv("KESTRAVA_TEST_STORE");
  return name ? name : "";
}

// The first proxy GLib's own resolver would use for `address`.
std::string resolved_proxy(const char* address) {
  GError* error = nullptr;
  gchar** proxies =
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), address, nullptr, &error);
  if (proxies == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return "error: " + text;
  }
  std::string first = proxies[0] ? proxies[0] : "";
  g_strfreev(proxies);
  return first;
}

TEST(SystemProxyStoreTest, SwitchIsReportedOnlyWhenTheStoreSavedIt) {
  if (store() == "blocked") {
    // Not empty, so that saving cannot simply remove it.
    const fs::path in_the_way =
        fs::path(g_get_user_config_dir()) / "glib-2.0" / "settings" / "keyfile";
    fs::create_directories(in_the_way / "occupied");
  }
  test::TempDir tmp;
  AppState state;
  auto bridge = test::bridge_for(state, test::test_env(tmp.path()));

  if (store() == "dconf") {
    EXPECT_EQ(test::call(*bridge, "set_system_proxy", {{"enable", true}}).json, kOn);
    // GLib's own resolver, as every GNOME program asks it, now sends traffic to the engine
    // and keeps local names away from it.
    EXPECT_NE(resolved_proxy("https://example.com/").find(platform::kLocalListener),
              std::string::npos)
        << resolved_proxy("https://example.com/");
    EXPECT_EQ(resolved_proxy("http://localhost/"), "direct://");
    EXPECT_EQ(test::call(*bridge, "set_system_proxy", {{"enable", false}}).json, kOff);
    EXPECT_EQ(resolved_proxy("https://example.com/"), "direct://");

    // The program's switch, with the user's own proxy and ignore list set first: GLib's
    // resolver answers the engine's address while it is on and the user's proxy after.
    test::set_users_own_gnome_proxy();
    const fs::path data = test::data_dir(test::test_env(tmp.path()));
    ASSERT_TRUE(switch_system_proxy(data, true).ok());
    EXPECT_NE(resolved_proxy("https://example.com/").find(platform::kLocalListener),
              std::string::npos);
    ASSERT_TRUE(switch_system_proxy(data, false).ok());
    // Plain http: https goes by the https keys, which the first switch above left set.
    EXPECT_EQ(resolved_proxy("http://example.com/"), "http://corp.example:3128");
    EXPECT_EQ(resolved_proxy("http://intranet.corp.example/"), "direct://");
    return;
  }

  ASSERT_TRUE(store() == "memory" || store() == "blocked") << "KESTRAVA_TEST_STORE=" << store();
  for (bool enable : {true, false}) {
    test::Answer answer = test::call(*bridge, "set_system_proxy", {{"enable", enable}});
    EXPECT_FALSE(answer.ok) << answer.json;
    EXPECT_NE(answer.json.find("the system proxy settings could not be saved"), std::string::npos)
        << answer.json;
    EXPECT_EQ(test::call(*bridge, "status").json, kOff) << "the flag keeps its value";
  }
}

}  // namespace
}  // namespace kestrava
