// The host's watch over its engine and its quit, with real engines and the real proxy keeper
// over the real system proxy (a private keyfile / the Wine prefix's registry).
#include <algorithm>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/lifecycle.h"
#include "core/proxy_keeper.h"
#include "host_support.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

using test::eventually;
namespace fs = std::filesystem;

// A configuration the host accepts that routes through the node "tokyo-1" by default.
constexpr const char* kConfig = R"({"route":{"final":"tokyo-1"}})";

// What the listener heard, from whichever thread told it.
class Heard {
 public:
  std::function<void(StateChange)> listener() {
    return [this](StateChange change) {
      std::lock_guard<std::mutex> lock(mu_);
      changes_.push_back(change);
    };
  }
  std::vector<StateChange> changes() {
    std::lock_guard<std::mutex> lock(mu_);
    return changes_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    changes_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<StateChange> changes_;
};

class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    // Switched as the program switches: the user's settings recorded, then put back.
    env_.switch_system_proxy = [data = test::data_dir(env_)](bool enable) {
      return switch_system_proxy(data, enable);
    };
    test::install_engine(*env_.exe_dir / "binaries");
    Result<std::string> before = platform::capture_system_proxy();
    ASSERT_TRUE(before.ok()) << before.message();
    users_settings_ = *before;
  }
  void TearDown() override {
    (void)stop_singbox(state_);
    (void)env_.switch_system_proxy(false);
  }

  // Connected as the page connects: the engine started, then the proxy switched on.
  long Connect(bool proxy_on) {
    EXPECT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
    if (proxy_on) EXPECT_TRUE(set_system_proxy(state_, env_, true).ok());
    EXPECT_EQ(platform::system_proxy_is_ours(), proxy_on);
    return state_.engine_id().value_or(-1);
  }

  // The user's own settings, exactly as they were before the program switched them.
  testing::AssertionResult SettingsAreTheUsers() {
    Result<std::string> now = platform::capture_system_proxy();
    if (!now.ok()) return testing::AssertionFailure() << now.message();
    if (*now != users_settings_)
      return testing::AssertionFailure()
             << "settings now: " << *now << "\nthe user's: " << users_settings_;
    return testing::AssertionSuccess();
  }

  test::TempDir tmp_;
  HostEnv env_;
  std::string users_settings_;
  // Outlives the state, which tells it of the stop in TearDown as well.
  Heard heard_;
  AppState state_;
};

struct EndCase {
  const char* name;
  bool proxy_on;
  std::vector<StateChange> heard;
};

const EndCase kEndCases[] = {
    {"proxy on: put back before the end is passed on",
     true,
     {StateChange::kProxySwitched, StateChange::kEngineEnded}},
    {"proxy switched off before: left alone", false, {StateChange::kEngineEnded}},
};

// The engine killed from outside: its end is known without anyone asking, the engine is
// cleared with its configuration, and the settings are the user's again.
TEST_F(LifecycleTest, EngineThatEndsByItselfIsClearedAndTheProxyPutBack) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    const long pid = Connect(c.proxy_on);
    EXPECT_EQ(state_.engine_node(), "tokyo-1");
    // No restarts: the end stands at once (EngineThatEndsIsStartedAgainWithinTheBound).
    watch_host(state_, env_, heard_.listener(), nullptr, RestartPolicy{0});
    heard_.forget();

    ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid)));
    EXPECT_TRUE(eventually([&] { return heard_.changes().size() >= c.heard.size(); }));
    EXPECT_EQ(heard_.changes(), c.heard);
    EXPECT_FALSE(state_.engine_id().has_value());
    EXPECT_EQ(state_.engine_node(), "");
    EXPECT_FALSE(state_.proxy_enabled());
    EXPECT_FALSE(fs::exists(data_folder::config_file(test::data_dir(env_))));
    EXPECT_FALSE(platform::system_proxy_is_ours());
    EXPECT_TRUE(SettingsAreTheUsers());
  }
}

// An engine that an earlier process left running and this one took over at its start: its
// end is known as a child's is.
TEST_F(LifecycleTest, EngineTakenOverFromAnEarlierProcessIsWatchedToo) {
  long pid = -1;
  {
    AppState earlier;  // the earlier process: its state is gone, its engine and proxy are not
    ASSERT_TRUE(start_singbox(earlier, env_, {kConfig}).ok());
    ASSERT_TRUE(set_system_proxy(earlier, env_, true).ok());
    pid = earlier.engine_id().value_or(-1);
  }
  ASSERT_TRUE(start_up(state_, env_).ok());
  ASSERT_EQ(state_.engine_id(), pid);
  EXPECT_TRUE(state_.proxy_enabled());
  EXPECT_EQ(state_.engine_node(), "tokyo-1");
  watch_host(state_, env_, heard_.listener());

  ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid)));
  EXPECT_TRUE(eventually([&] { return heard_.changes().size() >= 2; }));
  EXPECT_EQ(heard_.changes(),
            (std::vector<StateChange>{StateChange::kProxySwitched, StateChange::kEngineEnded}));
  EXPECT_FALSE(state_.engine_id().has_value());
  EXPECT_FALSE(fs::exists(data_folder::config_file(test::data_dir(env_))));
  EXPECT_TRUE(SettingsAreTheUsers());
}

struct UninstallCase {
  const char* name;
  // The earlier process's engine still runs when the uninstall comes (it crashed alone).
  bool engine_left_running;
};

const UninstallCase kUninstallCases[] = {
    {"its engine still runs", true},
    {"its engine has ended too", false},
};

// The uninstall after a process that went without its clean-up, connected: whatever of it
// still runs ends, and the settings, the record, the log-in entry and the configuration are
// as if the program had never switched anything.
TEST_F(LifecycleTest, BeforeTheUninstallAnEarlierProcesssEngineEndsAndTheProxyIsPutBack) {
  for (const UninstallCase& c : kUninstallCases) {
    SCOPED_TRACE(c.name);
    long pid = -1;
    {
      AppState earlier;  // the earlier process: its state is gone, its engine and proxy are not
      ASSERT_TRUE(start_singbox(earlier, env_, {kConfig}).ok());
      ASSERT_TRUE(set_system_proxy(earlier, env_, true).ok());
      pid = earlier.engine_id().value_or(-1);
    }
    const fs::path data = test::data_dir(env_);
    if (!c.engine_left_running) {
      ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid)));
    }
    ASSERT_TRUE(test::login_entry_present());
    ASSERT_TRUE(fs::exists(data_folder::proxy_record_file(data)));

    ASSERT_TRUE(end_before_uninstall(env_).ok());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_TRUE(SettingsAreTheUsers());
    EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data)));
    EXPECT_FALSE(fs::exists(data_folder::config_file(data)));
    EXPECT_FALSE(test::login_entry_present());
    // Nothing of ours is left: run again, it changes nothing and still succeeds.
    EXPECT_TRUE(end_before_uninstall(env_).ok());
    EXPECT_TRUE(SettingsAreTheUsers());
  }
}

// A put-back that cannot be made (another process of the program holds the record's lock
// for longer than the uninstall waits): the uninstall hears of it, and the record, the
// settings and the log-in entry stay for a later try. The engine has ended all the same (the
// program's files can go once the put-back succeeds). Once the lock is free, the next try
// succeeds. A damaged record is no such failure: the proxy goes off and the record is kept
// aside, as at log-in.
TEST_F(LifecycleTest, BeforeTheUninstallAPutBackThatCannotBeMadeKeepsTheRecord) {
  long pid = -1;
  {
    AppState earlier;
    ASSERT_TRUE(start_singbox(earlier, env_, {kConfig}).ok());
    ASSERT_TRUE(set_system_proxy(earlier, env_, true).ok());
    pid = earlier.engine_id().value_or(-1);
  }
  const fs::path data = test::data_dir(env_);
  const fs::path record = data_folder::proxy_record_file(data);
  const std::string whole = test::read_file(record);
  {
    Result<platform::FileLock> held =
        platform::FileLock::take(data_folder::proxy_lock_file(data), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_FALSE(end_before_uninstall(env_).ok());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_EQ(test::read_file(record), whole);
    EXPECT_TRUE(platform::system_proxy_is_ours());
    EXPECT_TRUE(test::login_entry_present());
  }
  test::write_file(record, whole + "engine: a line that is no setting\n");
  EXPECT_TRUE(end_before_uninstall(env_).ok());
  EXPECT_FALSE(platform::system_proxy_is_ours());
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(data_folder::damaged_proxy_record_file(data)));
  EXPECT_FALSE(test::login_entry_present());
}

// A stop, or a start that replaces the engine, ends it too: neither is taken for its own end.
TEST_F(LifecycleTest, EnginesStoppedOrReplacedAreNotTakenForAnEnd) {
  Connect(true);
  watch_host(state_, env_, heard_.listener());
  const long first = state_.engine_id().value_or(-1);
  ASSERT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
  EXPECT_TRUE(eventually([&] { return test::process_gone(first); }));
  const long second = state_.engine_id().value_or(-1);
  (void)stop_singbox(state_);
  EXPECT_TRUE(eventually([&] { return test::process_gone(second); }));
  ASSERT_TRUE(set_system_proxy(state_, env_, false).ok());

  EXPECT_EQ(heard_.changes(),
            (std::vector<StateChange>{StateChange::kEngineStarted, StateChange::kEngineStopped,
                                      StateChange::kProxySwitched}));
  EXPECT_TRUE(SettingsAreTheUsers());
}

// The quit while connected: the engine ends, the settings are the user's, and what the page
// may still send afterwards cannot start an engine or point the settings at it again.
TEST_F(LifecycleTest, ShutDownStopsTheEngineAndPutsTheProxyBackForGood) {
  const long pid = Connect(true);
  ASSERT_TRUE(quit_host(state_, env_).ok());
  EXPECT_TRUE(eventually([&] { return test::process_gone(pid); }));
  EXPECT_FALSE(status(state_)->running);
  EXPECT_FALSE(state_.proxy_enabled());
  EXPECT_TRUE(SettingsAreTheUsers());

  EXPECT_EQ(start_singbox(state_, env_, {kConfig}).message(), "the program is quitting");
  EXPECT_EQ(set_system_proxy(state_, env_, true).message(), "the program is quitting");
  EXPECT_FALSE(state_.engine_id().has_value());
  EXPECT_TRUE(SettingsAreTheUsers());
  EXPECT_TRUE(set_system_proxy(state_, env_, false).ok());
}

// The quit while a switching on is still under way: the quit puts the settings back once that
// switch is done, rather than take the flag it read before the switch set it.
TEST_F(LifecycleTest, ShutDownPutsBackASwitchingOnStillUnderWay) {
  ASSERT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
  state_.on_change(heard_.listener());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  env_.switch_system_proxy = [&entered, released, apply = env_.switch_system_proxy](bool enable) {
    if (enable) {
      entered.set_value();
      released.wait();
    }
    return apply(enable);
  };
  std::future<Result<StatusReply>> on =
      std::async(std::launch::async, [&] { return set_system_proxy(state_, env_, true); });
  entered.get_future().wait();
  std::future<Status> quit =
      std::async(std::launch::async, [&] { return quit_host(state_, env_); });
  // The quit has stopped the engine, and goes on to the settings while the switch still holds.
  EXPECT_TRUE(eventually([&] {
    const std::vector<StateChange> changes = heard_.changes();
    return std::find(changes.begin(), changes.end(), StateChange::kEngineStopped) != changes.end();
  }));
  release.set_value();

  EXPECT_TRUE(on.get().ok());
  EXPECT_TRUE(quit.get().ok());
  EXPECT_FALSE(state_.proxy_enabled());
  EXPECT_FALSE(platform::system_proxy_is_ours());
  EXPECT_TRUE(SettingsAreTheUsers());
}

}  // namespace
}  // namespace kestrava
