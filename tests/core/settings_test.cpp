// The user's settings and the start-up's plan through the real command table, with the real
// log-in entry (the autostart file under the test's configuration folder; the current user's
// Run value on Windows), the record the quit leaves, and the restart of an engine that ends by
// itself, with real engines.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/lifecycle.h"
#include "core/proxy_keeper.h"
#include "core/settings.h"
#include "host_support.h"
#include "platform/command_line.h"
#include "platform/login_start.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

using nlohmann::json;
using test::eventually;
namespace fs = std::filesystem;

constexpr const char* kConfig = R"({"route":{"final":"tokyo-1"}})";

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    data_ = test::data_dir(env_);
    fs::create_directories(data_);
    env_.switch_system_proxy = [data = data_](bool enable) {
      return switch_system_proxy(data, enable);
    };
    test::install_engine(*env_.exe_dir / "binaries");
  }
  void TearDown() override {
    state_.on_change(nullptr);
    (void)stop_singbox(state_);
    (void)env_.switch_system_proxy(false);
    (void)platform::set_start_at_login(false);
  }

  json Call(CommandBridge& bridge, const std::string& command, const json& args = json::object()) {
    const test::Answer answer = test::call(bridge, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.json;
    return json::parse(answer.json);
  }

  test::TempDir tmp_;
  HostEnv env_;
  fs::path data_;
  AppState state_;
};

// Each change as the page sends it: the members given change, the others stay, the answer is
// what is kept, the file holds it, and the log-in entry exists exactly while start_at_login is on.
TEST_F(SettingsTest, SwitchesAreKeptAndTheLoginEntryFollows) {
  std::unique_ptr<CommandBridge> bridge = test::bridge_for(state_, env_);
  EXPECT_EQ(Call(*bridge, "get_settings"),
            json({{"start_at_login", false}, {"auto_connect", false}}));
  EXPECT_FALSE(platform::start_at_login_is_set());
  struct Step {
    json given;
    bool start_at_login;
    bool auto_connect;
  };
  const Step steps[] = {
      {{{"start_at_login", true}}, true, false},
      {{{"auto_connect", true}}, true, true},
      {{{"start_at_login", false}}, false, true},
      {json::object(), false, true},
      {{{"start_at_login", true}, {"auto_connect", false}}, true, false},
      {{{"start_at_login", false}}, false, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.given.dump());
    const json expected = {{"start_at_login", step.start_at_login},
                           {"auto_connect", step.auto_connect}};
    EXPECT_EQ(Call(*bridge, "set_settings", {{"settings", step.given}}), expected);
    EXPECT_EQ(Call(*bridge, "get_settings"), expected);
    EXPECT_EQ(json::parse(test::read_file(data_folder::settings_file(data_))), expected);
    EXPECT_EQ(platform::start_at_login_is_set(), step.start_at_login);
    // the entry names this program, quoted, with the hidden start's argument
    EXPECT_EQ(test::start_at_login_command(),
              step.start_at_login ? "\"" + platform::path_to_utf8(*platform::executable_path()) +
                                        "\" " + platform::kHiddenArgument
                                  : "");
  }
  // the uninstall's clean-up removes it
  ASSERT_TRUE(platform::set_start_at_login(true).ok());
  ASSERT_TRUE(end_before_uninstall(env_).ok());
  EXPECT_FALSE(platform::start_at_login_is_set());
  EXPECT_EQ(test::start_at_login_command(), "");
}

// What is not a change of the settings is refused, and nothing changes.
TEST_F(SettingsTest, MalformedChangesAreRefused) {
  std::unique_ptr<CommandBridge> bridge = test::bridge_for(state_, env_);
  const json refused[] = {
      json::object(),
      {{"settings", true}},
      {{"settings", {{"start_at_login", "yes"}}}},
      {{"settings", {{"start_at_login", true}, {"auto_connect", 1}}}},
  };
  for (const json& args : refused) {
    SCOPED_TRACE(args.dump());
    const test::Answer answer = test::call(*bridge, "set_settings", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find("set_settings"), std::string::npos) << answer.json;
    EXPECT_FALSE(platform::start_at_login_is_set());
    EXPECT_FALSE(fs::exists(data_folder::settings_file(data_)));
  }
}

// The start-up's entry agreement: an entry left while the setting is off goes, and one missing
// while it is on is written.
TEST_F(SettingsTest, StartUpMakesTheEntryAgree) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(platform::set_start_at_login(!on).ok());
    ASSERT_TRUE(write_settings(data_, {on, false}).ok());
    ASSERT_TRUE(align_login_entry(env_).ok());
    EXPECT_EQ(platform::start_at_login_is_set(), on);
  }
}

// The quit records how the run ends; the next start's plan names the node only when the run
// ended connected and auto_connect is on, and tells it to the first call alone.
TEST_F(SettingsTest, ConnectAtStartFollowsHowTheLastRunEnded) {
  struct Case {
    const char* name;
    bool connected_at_quit;
    bool auto_connect;
    json resume_node;
  };
  const Case cases[] = {
      {"quit while connected, auto_connect on", true, true, "tokyo-1"},
      {"quit while disconnected, auto_connect on", false, true, nullptr},
      {"quit while connected, auto_connect off", true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      AppState earlier;
      if (c.connected_at_quit) ASSERT_TRUE(start_singbox(earlier, env_, {kConfig}).ok());
      ASSERT_TRUE(quit_host(earlier, env_).ok());
      EXPECT_FALSE(earlier.engine_running());
    }
    ASSERT_TRUE(write_settings(data_, {false, c.auto_connect}).ok());
    for (const bool at_login : {false, true}) {
      AppState state;
      std::unique_ptr<CommandBridge> bridge =
          test::bridge_for(state, env_);  // the table of a plain start
      const test::Answer plan = test::call(*bridge, "startup_plan");
      ASSERT_TRUE(plan.ok) << plan.json;
      EXPECT_EQ(json::parse(plan.json)["resume_node"], c.resume_node);
      EXPECT_EQ(json::parse(test::call(*bridge, "startup_plan").json)["resume_node"], nullptr);
      // the hidden start's table says it started at log-in
      const CommandTable table = host_commands(LaunchFacts{at_login});
      const Result<Reply> told = find_command(table, "startup_plan")->body(state, env_, "", {});
      ASSERT_TRUE(told.ok());
      EXPECT_EQ((*told)["at_login"], at_login);
      EXPECT_EQ((*told)["resume_node"].dump(), c.resume_node.dump());
    }
  }
}

// What the watch told, from whichever thread told it.
class Told {
 public:
  void news(const EngineNews& n) {
    std::lock_guard<std::mutex> lock(mu_);
    news_.push_back(n);
  }
  void change(StateChange c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (c == StateChange::kEngineEnded) ++ended_;
  }
  std::vector<EngineNews> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return news_;
  }
  int ended() {
    std::lock_guard<std::mutex> lock(mu_);
    return ended_;
  }

 private:
  std::mutex mu_;
  std::vector<EngineNews> news_;
  int ended_ = 0;
};

void kill(long pid) { ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid))); }

// Killed within the bound: started again with the same document, the proxy left on it; killed
// once more past the bound: the end stands, with its reason, and the proxy is put back.
TEST_F(SettingsTest, EngineThatEndsIsStartedAgainWithinTheBound) {
  Told told;
  watch_host(
      state_, env_, [&told](StateChange c) { told.change(c); },
      [&told](const EngineNews& n) { told.news(n); },
      RestartPolicy{2, std::chrono::minutes(1), std::chrono::milliseconds(20)});
  ASSERT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
  ASSERT_TRUE(set_system_proxy(state_, env_, true).ok());
  const fs::path config = data_folder::config_file(data_);
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const long pid = state_.engine_id().value_or(-1);
    kill(pid);
    ASSERT_TRUE(eventually([&] { return told.all().size() >= 2u * attempt; }));
    const std::vector<EngineNews> news = told.all();
    EXPECT_EQ(news[2 * attempt - 2].kind, EngineNews::kRestarting);
    EXPECT_EQ(news[2 * attempt - 2].attempt, attempt);
    EXPECT_FALSE(news[2 * attempt - 2].reason.empty());
    EXPECT_EQ(news[2 * attempt - 1].kind, EngineNews::kRestarted);
    EXPECT_TRUE(state_.engine_running());
    EXPECT_NE(state_.engine_id().value_or(pid), pid);
    EXPECT_EQ(state_.engine_node(), "tokyo-1");
    EXPECT_FALSE(state_.restarting());
    EXPECT_TRUE(fs::exists(config));
    EXPECT_TRUE(platform::system_proxy_is_ours());
    EXPECT_EQ(told.ended(), 0);
  }
  const long last = state_.engine_id().value_or(-1);
  kill(last);
  ASSERT_TRUE(eventually([&] { return told.ended() == 1; }));
  EXPECT_EQ(told.all().size(), 4u);
  EXPECT_FALSE(state_.engine_running());
  EXPECT_FALSE(state_.restarting());
  EXPECT_EQ(state_.document_to_restart(), "");
  EXPECT_FALSE(state_.end_reason().empty());
  EXPECT_FALSE(fs::exists(config));
  EXPECT_FALSE(platform::system_proxy_is_ours());
  EXPECT_FALSE(state_.proxy_enabled());
  const json status = json(Reply(*kestrava::status(state_)));
  EXPECT_EQ(status["reason"], state_.end_reason());
  EXPECT_FALSE(status.contains("restarting"));
}

// A stop during the wait before an attempt ends the attempts: nothing is started again.
TEST_F(SettingsTest, StopDuringTheWaitEndsTheRestart) {
  Told told;
  watch_host(
      state_, env_, [&told](StateChange c) { told.change(c); },
      [&told](const EngineNews& n) { told.news(n); },
      RestartPolicy{3, std::chrono::minutes(1), std::chrono::milliseconds(2000)});
  ASSERT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
  kill(state_.engine_id().value_or(-1));
  ASSERT_TRUE(eventually([&] { return !told.all().empty(); }));
  EXPECT_TRUE(json(Reply(*kestrava::status(state_)))["restarting"].get<bool>());
  (void)stop_singbox(state_);
  ASSERT_TRUE(eventually([&] { return !state_.restarting(); }));
  EXPECT_EQ(told.all().size(), 1u);
  EXPECT_FALSE(state_.engine_running());
  EXPECT_EQ(told.ended(), 0);
}

}  // namespace
}  // namespace kestrava
