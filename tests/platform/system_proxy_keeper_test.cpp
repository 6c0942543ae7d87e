// The user's own GNOME proxy settings across the switch, a crash and a restart, against
// GSettings' keyfile store in this process's private folder.
#include <gio/gio.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/lifecycle.h"
#include "core/proxy_keeper.h"
#include "host_support.h"
#include "platform/paths.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProxy = "org.gnome.system.proxy";
constexpr const char* kHttp = "org.gnome.system.proxy.http";

// One key as the user set it: its GVariant text, or unset (empty).
struct Setting {
  const char* schema;
  const char* key;
  const char* value;
};

// The keys the switch changes or that decide over it, as a company's user may have them.
const Setting kUsersOwn[] = {
    {kProxy, "mode", "'manual'"},
    {kHttp, "host", "'corp.example'"},
    {kHttp, "port", "3128"},
    {"org.gnome.system.proxy.https", "host", "'corp.example'"},
    {"org.gnome.system.proxy.https", "port", "3129"},
    {"org.gnome.system.proxy.socks", "host", ""},
    {"org.gnome.system.proxy.socks", "port", ""},
    {kProxy, "ignore-hosts", "['localhost', 'intranet.corp.example', '10.1.0.0/16']"},
    {kProxy, "autoconfig-url", "'http://wpad.corp.example/proxy.pac'"},
    {kProxy, "use-same-proxy", "false"},
};

std::string user_value(const char* schema, const char* key) {
  GSettings* settings = g_settings_new(schema);
  GVariant* value = g_settings_get_user_value(settings, key);
  std::string text;
  if (value) {
    gchar* printed = g_variant_print(value, FALSE);
    text = printed;
    g_free(printed);
    g_variant_unref(value);
  }
  g_object_unref(settings);
  return text;
}

// The mode in effect, whether set or the default.
std::string mode() {
  GSettings* settings = g_settings_new(kProxy);
  gchar* value = g_settings_get_string(settings, "mode");
  std::string text(value);
  g_free(value);
  g_object_unref(settings);
  return text;
}

void set_user_value(const char* schema, const char* key, const char* text) {
  GSettings* settings = g_settings_new(schema);
  if (*text == '\0') {
    g_settings_reset(settings, key);
  } else {
    GVariant* value = g_variant_parse(nullptr, text, nullptr, nullptr, nullptr);
    ASSERT_NE(value, nullptr) << text;
    EXPECT_TRUE(g_settings_set_value(settings, key, value));
  }
  g_settings_sync();
  g_object_unref(settings);
}

class ProxyKeeperTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    data_ = test::data_dir(env_);
    // The program's switch, with its record in this test's data folder.
    env_.switch_system_proxy = [this](bool enable) { return switch_system_proxy(data_, enable); };
    for (const Setting& s : kUsersOwn) set_user_value(s.schema, s.key, "");
  }
  void TearDown() override { (void)platform::set_put_back_at_login(false); }

  static void SetUsersOwn() {
    for (const Setting& s : kUsersOwn) set_user_value(s.schema, s.key, s.value);
  }
  static void ExpectUsersOwn() {
    for (const Setting& s : kUsersOwn) {
      EXPECT_EQ(user_value(s.schema, s.key), s.value) << s.schema << " " << s.key;
    }
  }
  static fs::path LoginEntry() {
    return fs::path(g_get_user_config_dir()) / "autostart" /
           (std::string(product::kIdentifier) + "-restore-proxy.desktop");
  }
  // The switch is on and its traces are there: the record and the log-in entry.
  void ExpectOurs() {
    EXPECT_TRUE(platform::system_proxy_is_ours());
    EXPECT_EQ(user_value(kProxy, "mode"), "'manual'");
    EXPECT_EQ(user_value(kHttp, "host"), "'127.0.0.1'");
    EXPECT_TRUE(fs::exists(data_folder::proxy_record_file(data_)));
    EXPECT_TRUE(fs::exists(LoginEntry()));
    EXPECT_TRUE(platform::put_back_at_login_is_set());
  }
  void ExpectNoTraces() {
    EXPECT_FALSE(platform::system_proxy_is_ours());
    EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data_)));
    EXPECT_FALSE(fs::exists(LoginEntry()));
    EXPECT_FALSE(platform::put_back_at_login_is_set());
  }

  test::TempDir tmp_;
  HostEnv env_;
  fs::path data_;
};

// On twice (the second must not record the listener as the user's), then off: the user's
// proxy, ignore list and auto-configuration address are back exactly, unset keys unset.
TEST_F(ProxyKeeperTest, SwitchingOffPutsBackExactlyWhatTheUserHad) {
  SetUsersOwn();
  AppState state;
  auto bridge = test::bridge_for(state, env_);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(test::call(*bridge, "set_system_proxy", {{"enable", true}}).ok);
    ExpectOurs();
  }
  const std::string entry = test::read_file(LoginEntry());
  EXPECT_NE(entry.find("Exec=\"" + platform::path_to_utf8(*platform::executable_path()) + "\" " +
                       platform::kRestoreProxyArgument + "\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(test::call(*bridge, "set_system_proxy", {{"enable", false}}).ok);
  ExpectUsersOwn();
  ExpectNoTraces();
}

// A user with no proxy of their own: off is the plain "none", and nothing is left set.
TEST_F(ProxyKeeperTest, WithoutSettingsOfTheUsersOwnOffIsModeNone) {
  ASSERT_TRUE(switch_system_proxy(data_, true).ok());
  ExpectOurs();
  ASSERT_TRUE(switch_system_proxy(data_, false).ok());
  EXPECT_EQ(mode(), "none");
  for (const Setting& s : kUsersOwn) EXPECT_EQ(user_value(s.schema, s.key), "") << s.key;
  ExpectNoTraces();
  // Off again, with nothing recorded: still off.
  ASSERT_TRUE(switch_system_proxy(data_, false).ok());
  EXPECT_EQ(mode(), "none");
  ExpectNoTraces();
}

// A second switch-off, as the page's can come after the host has put the settings back by
// itself (its engine ended): the user's own settings stay as they are.
TEST_F(ProxyKeeperTest, ALateSwitchOffLeavesTheUsersOwnSettings) {
  SetUsersOwn();
  ASSERT_TRUE(switch_system_proxy(data_, true).ok());
  ExpectOurs();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(switch_system_proxy(data_, false).ok());
    ExpectUsersOwn();
    ExpectNoTraces();
  }
}

// The host and its engine gone while the proxy was on: the next start (or log-in) puts the
// user's settings back, and the new process reports the proxy off.
TEST_F(ProxyKeeperTest, NextStartRepairsWhatACrashLeft) {
  struct Case {
    const char* name;
    bool users_own;
  };
  for (const Case& c :
       {Case{"the user's own proxy", true}, Case{"no proxy of the user's", false}}) {
    SCOPED_TRACE(c.name);
    if (c.users_own) SetUsersOwn();
    ASSERT_TRUE(switch_system_proxy(data_, true).ok());
    ExpectOurs();
    // The crash: no engine runs and nothing switched off. Then a new process.
    ASSERT_TRUE(put_back_stale_proxy(env_).ok());
    if (c.users_own) {
      ExpectUsersOwn();
    } else {
      EXPECT_EQ(mode(), "none");
    }
    ExpectNoTraces();
    AppState later;
    EXPECT_FALSE(status(later)->proxy_enabled);
    for (const Setting& s : kUsersOwn) set_user_value(s.schema, s.key, "");
  }
}

// Settings the user changed after the crash are theirs: the repair leaves them and drops the
// out-of-date record; with nothing of ours in place, a repair changes nothing.
TEST_F(ProxyKeeperTest, RepairLeavesSettingsTheUserChangedSince) {
  ASSERT_TRUE(switch_system_proxy(data_, true).ok());
  SetUsersOwn();
  ASSERT_TRUE(put_back_stale_proxy(env_).ok());
  ExpectUsersOwn();
  ExpectNoTraces();
  ASSERT_TRUE(put_back_stale_proxy(env_).ok());
  ExpectUsersOwn();
}

// Only the host killed: its engine still carries the traffic, so the next start leaves the
// proxy as it is and takes the engine over: status reports it running with the proxy on, and
// disconnecting (stop, then switch off) ends it and puts the user's settings back. A record of
// that engine from another boot, or naming another program, is not followed.
TEST_F(ProxyKeeperTest, TheNextStartTakesOverAnEngineOfAnEarlierProcess) {
  test::install_engine(*env_.exe_dir / "binaries");
  SetUsersOwn();
  long engine = -1;
  {
    AppState earlier;
    ASSERT_TRUE(start_singbox(earlier, env_, {"{}"}).ok());
    engine = earlier.engine_id().value_or(-1);
    ASSERT_TRUE(switch_system_proxy(data_, true).ok());
  }
  ASSERT_TRUE(test::process_running(engine));

  const fs::path record = data_folder::engine_record_file(data_);
  const nlohmann::json original = nlohmann::json::parse(test::read_file(record));
  for (const char* member : {"boot", "program"}) {
    SCOPED_TRACE(member);
    nlohmann::json foreign = original;
    foreign[member] = "/another";
    test::write_file(record, foreign.dump());
    AppState later;
    ASSERT_TRUE(start_up(later, env_).ok());
    EXPECT_EQ(test::call(*test::bridge_for(later, env_), "status").json,
              R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
    ExpectUsersOwn();
    ExpectNoTraces();
    ASSERT_TRUE(switch_system_proxy(data_, true).ok());
  }
  EXPECT_TRUE(test::process_running(engine));
  test::write_file(record, original.dump());

  AppState later;
  ASSERT_TRUE(start_up(later, env_).ok());
  ExpectOurs();
  auto bridge = test::bridge_for(later, env_);
  const std::string listener = platform::kLocalListener;
  EXPECT_EQ(test::call(*bridge, "status").json,
            R"({"running":true,"proxy_enabled":true,"local_socks":")" + listener +
                R"(","local_http":")" + listener + R"("})");
  EXPECT_EQ(later.engine_id(), engine);
  EXPECT_EQ(test::call(*bridge, "stop_singbox").json,
            R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(engine); }));
  EXPECT_FALSE(fs::exists(data_folder::config_file(data_)));
  EXPECT_TRUE(test::call(*bridge, "set_system_proxy", {{"enable", false}}).ok);
  ExpectUsersOwn();
  ExpectNoTraces();
}

// Settings the user changes while connected are theirs: whichever way the connection ends
// (the switch, the engine's own end, the quit), they stay, and the record made before them is
// dropped with the log-in entry.
TEST_F(ProxyKeeperTest, ChangesMadeWhileConnectedStayTheUsers) {
  struct Change {
    const char* name;
    std::vector<Setting> settings;
  };
  const Change changes[] = {
      {"an auto-configuration address",
       {{kProxy, "autoconfig-url", "'http://wpad.home.example/proxy.pac'"},
        {kProxy, "mode", "'auto'"}}},
      {"another proxy", {{kHttp, "host", "'other.example'"}, {kHttp, "port", "8080"}}},
  };
  enum class End { kSwitchOff, kEngineEnd, kQuit };
  const std::pair<const char*, End> ends[] = {{"switched off", End::kSwitchOff},
                                              {"the engine ended", End::kEngineEnd},
                                              {"quit", End::kQuit}};
  test::install_engine(*env_.exe_dir / "binaries");
  for (const Change& change : changes) {
    for (const auto& [end_name, end] : ends) {
      SCOPED_TRACE(std::string(change.name) + ", " + end_name);
      SetUsersOwn();
      std::atomic<bool> ended{false};
      AppState state;
      ASSERT_TRUE(start_singbox(state, env_, {"{}"}).ok());
      ASSERT_TRUE(set_system_proxy(state, env_, true).ok());
      ExpectOurs();
      for (const Setting& s : change.settings) set_user_value(s.schema, s.key, s.value);
      switch (end) {
        case End::kSwitchOff:
          EXPECT_TRUE(set_system_proxy(state, env_, false).ok());
          break;
        case End::kEngineEnd: {
          // No restarts: the end stands at once.
          watch_host(
              state, env_,
              [&ended](StateChange c) {
                if (c == StateChange::kEngineEnded) ended = true;
              },
              nullptr, RestartPolicy{0});
          const long engine = state.engine_id().value_or(-1);
          ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(engine)));
          EXPECT_TRUE(test::eventually([&] { return ended.load(); }));
          break;
        }
        case End::kQuit:
          EXPECT_TRUE(quit_host(state, env_).ok());
          break;
      }
      for (const Setting& s : change.settings) {
        EXPECT_EQ(user_value(s.schema, s.key), s.value) << s.schema << " " << s.key;
      }
      ExpectNoTraces();
      (void)stop_singbox(state);
      state.on_change(nullptr);
    }
  }
}

// A record damaged after it was made (a stray line appended to it) cannot be put back: the
// proxy is switched off instead, the record kept aside for the user, the log-in entry removed,
// and later put-backs no longer trip over it. The next answer the page gets says so, once.
TEST_F(ProxyKeeperTest, ADamagedRecordIsKeptAsideAndTheProxySwitchedOff) {
  const fs::path record = data_folder::proxy_record_file(data_);
  const fs::path aside = data_folder::damaged_proxy_record_file(data_);
  const std::string notice =
      std::string("代理设置记录已损坏：已关闭系统代理，原记录另存为 ") + "proxy-before.damaged.txt";
  struct Case {
    const char* name;
    bool at_start;
  };
  for (const Case& c : {Case{"the next start", true}, Case{"switched off", false}}) {
    SCOPED_TRACE(c.name);
    SetUsersOwn();
    ASSERT_TRUE(switch_system_proxy(data_, true).ok());
    ExpectOurs();
    {
      std::ofstream append(record, std::ios::app | std::ios::binary);
      append << "2025-03-01 08:00:00 engine: the listener is up\n";
    }
    const std::string damaged = test::read_file(record);
    AppState state;
    auto bridge = test::bridge_for(state, env_);
    nlohmann::json told;
    if (c.at_start) {
      EXPECT_TRUE(start_up(state, env_).ok());
      told = nlohmann::json::parse(test::call(*bridge, "status").json);
    } else {
      state.set_proxy_enabled(true);
      const test::Answer off = test::call(*bridge, "set_system_proxy", {{"enable", false}});
      EXPECT_TRUE(off.ok);
      told = nlohmann::json::parse(off.json);
    }
    EXPECT_EQ(mode(), "none");
    ExpectNoTraces();
    EXPECT_EQ(test::read_file(aside), damaged);
    EXPECT_FALSE(told["proxy_enabled"].get<bool>());
    EXPECT_EQ(told["notice"], notice);
    // Told once: the next answer carries it no more.
    nlohmann::json later = nlohmann::json::parse(test::call(*bridge, "status").json);
    EXPECT_FALSE(later.contains("notice")) << later.dump();
    // Nothing left to trip over: the next switch records and puts back the settings as they
    // are now (off).
    ASSERT_TRUE(switch_system_proxy(data_, true).ok());
    ExpectOurs();
    ASSERT_TRUE(switch_system_proxy(data_, false).ok());
    EXPECT_EQ(mode(), "none");
    ExpectNoTraces();
    fs::remove(aside);
  }
}

// A start repairs only what this program's own switch left: settings that point at the same
// port with neither a record nor the log-in entry are another program's and stay on.
TEST_F(ProxyKeeperTest, TheStartRepairsOnlyWhatThisProgramLeft) {
  struct Case {
    const char* name;
    bool entry;
    bool stays_on;
  };
  for (const Case& c : {Case{"another client's proxy, no trace of ours", false, true},
                        Case{"the log-in entry left without a record", true, false}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(platform::write_system_proxy(true).ok());
    ASSERT_TRUE(platform::set_put_back_at_login(c.entry).ok());
    AppState later;
    EXPECT_TRUE(start_up(later, env_).ok());
    EXPECT_EQ(platform::system_proxy_is_ours(), c.stays_on);
    EXPECT_EQ(mode(), c.stays_on ? "manual" : "none");
    EXPECT_FALSE(later.proxy_enabled());
    EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data_)));
    EXPECT_FALSE(platform::put_back_at_login_is_set());
    ASSERT_TRUE(platform::write_system_proxy(false).ok());
  }
}

// A switch-on that fails once it has begun writing (here the log-in entry cannot be added:
// a file stands where its folder belongs) leaves the settings as the user had them, and no
// trace of the switch.
TEST_F(ProxyKeeperTest, ASwitchOnThatFailsPartWayPutsTheSettingsBack) {
  SetUsersOwn();
  const fs::path autostart = LoginEntry().parent_path();
  fs::remove_all(autostart);
  test::write_file(autostart, "not a folder");
  AppState state;
  auto bridge = test::bridge_for(state, env_);
  const test::Answer on = test::call(*bridge, "set_system_proxy", {{"enable", true}});
  EXPECT_FALSE(on.ok);
  EXPECT_NE(on.json.find(LoginEntry().string()), std::string::npos) << on.json;
  fs::remove(autostart);
  ExpectUsersOwn();
  ExpectNoTraces();
  EXPECT_EQ(test::call(*bridge, "status").json,
            R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
}

}  // namespace
}  // namespace kestrava
