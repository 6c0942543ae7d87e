#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string_view>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "host_support.h"

namespace kestrava {
namespace {

using nlohmann::json;
using test::Answer;
using test::call;

// The engine and a data folder exist, and the system proxy only counts its calls: a refused
// call must leave all three untouched.
class BridgeRefusalTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    test::install_engine(*env_.exe_dir / "binaries");
    env_.switch_system_proxy = [this](bool) {
      ++proxy_writes_;
      return Status::OK();
    };
    bridge_ = test::bridge_for(state_, env_);
  }

  void ExpectNothingHappened() {
    EXPECT_FALSE(std::filesystem::exists(data_folder::config_file(test::data_dir(env_))));
    EXPECT_EQ(proxy_writes_.load(), 0);
    EXPECT_FALSE(state_.engine_running());
    EXPECT_FALSE(state_.proxy_enabled());
  }

  test::TempDir tmp_;
  HostEnv env_;
  std::atomic<int> proxy_writes_{0};
  AppState state_;
  std::unique_ptr<CommandBridge> bridge_;
};

TEST_F(BridgeRefusalTest, UnlistedNamesAreRefusedAtOnce) {
  const json good_args = {{"req", {{"config_json", "{}"}}}, {"enable", true}};
  for (const char* name : {"Status", "STATUS", "start-singbox", "Start_Singbox", "stop-singbox",
                           "set-system-proxy", "setSystemProxy", "status ", "", "plugin:status"}) {
    std::optional<Answer> answer;
    bridge_->invoke(name, good_args, [&](Result<Reply> a) { answer = test::answer_of(a); });
    ASSERT_TRUE(answer.has_value()) << "answered on the calling thread: " << name;
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->json, json(std::string("command ") + name + " not found").dump());
  }
  ExpectNothingHappened();
}

TEST_F(BridgeRefusalTest, BadArgumentsAreRefusedBeforeAnyWork) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  const char* missing_req =
      "invalid args `req` for command `start_singbox`: missing required key `req`";
  const char* bad_req =
      "invalid args `req` for command `start_singbox`: expected an object with a text member "
      "`config_json`";
  const char* missing_enable =
      "invalid args `enable` for command `set_system_proxy`: missing required key `enable`";
  const char* bad_enable =
      "invalid args `enable` for command `set_system_proxy`: expected a boolean";
  const Case cases[] = {
      {"start_singbox", json::object(), missing_req},
      {"start_singbox", json(), missing_req},
      {"start_singbox", {{"Req", {{"config_json", "{}"}}}}, missing_req},
      {"start_singbox", {{"config_json", "{}"}}, missing_req},
      {"start_singbox", {{"req", "{}"}}, bad_req},
      {"start_singbox", {{"req", json::object()}}, bad_req},
      {"start_singbox", {{"req", {{"configJson", "{}"}}}}, bad_req},
      {"start_singbox", {{"req", {{"config_json", 5}}}}, bad_req},
      {"start_singbox", {{"req", {{"config_json", json()}}}}, bad_req},
      {"start_singbox", {{"req", {{"config_json", {{"log", {}}}}}}}, bad_req},
      {"set_system_proxy", json::object(), missing_enable},
      {"set_system_proxy", json(), missing_enable},
      {"set_system_proxy", {{"Enable", true}}, missing_enable},
      {"set_system_proxy", {{"enable", "true"}}, bad_enable},
      {"set_system_proxy", {{"enable", 1}}, bad_enable},
      {"set_system_proxy", {{"enable", 0}}, bad_enable},
      {"set_system_proxy", {{"enable", json()}}, bad_enable},
      {"set_system_proxy", {{"enable", json::array({true})}}, bad_enable},
  };
  for (const Case& c : cases) {
    Answer answer = call(*bridge_, c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args.dump();
    EXPECT_EQ(answer.json, json(c.error).dump()) << c.args.dump();
  }
  ExpectNothingHappened();
}

TEST_F(BridgeRefusalTest, OtherKeysAreIgnored) {
  Answer on = call(*bridge_, "set_system_proxy", {{"enable", true}, {"req", 1}, {"extra", "x"}});
  EXPECT_TRUE(on.ok) << on.json;
  EXPECT_EQ(proxy_writes_.load(), 1);
  for (const json& args : {json(), json::object(), json({{"anything", 1}})}) {
    Answer status = call(*bridge_, "status", args);
    EXPECT_EQ(status.json,
              R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  }
  Answer started = call(*bridge_, "start_singbox",
                        {{"req", {{"config_json", "{\"log\":{}}"}, {"more", 2}}}, {"x", 1}});
  EXPECT_TRUE(started.ok) << started.json;
  EXPECT_EQ(test::read_engine_config(data_folder::config_file(test::data_dir(env_))),
            "{\"log\":{}}");
  call(*bridge_, "stop_singbox");
}

TEST(BridgeTest, FreshStateReportsNothingRunning) {
  test::TempDir tmp;
  AppState state;
  auto bridge = test::bridge_for(state, test::test_env(tmp.path()));
  for (const char* command : {"status", "stop_singbox"}) {
    Answer answer = call(*bridge, command);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json,
              R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
  }
}

TEST(BridgeTest, DestroyingTheBridgeAnswersEveryCallHandedOver) {
  test::TempDir tmp;
  AppState state;
  std::atomic<int> answers{0};
  {
    auto bridge = test::bridge_for(state, test::test_env(tmp.path()));
    for (int i = 0; i < 200; ++i)
      bridge->invoke("status", json::object(), [&](Result<Reply>) { ++answers; });
  }
  EXPECT_EQ(answers.load(), 200);
}

// Holds the calls that pass it until it is opened.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> guard(lock_);
    opened_.wait(guard, [this] { return open_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A command added through the table alone runs in the lane its entry names and answers
// whatever JSON value its body makes: a held engine-lane call keeps the next engine-lane
// call waiting, and not the calls of the other lanes.
TEST(BridgeTest, ATableEntryAloneAddsACommandInItsLane) {
  test::TempDir tmp;
  AppState state;
  Gate gate;
  std::promise<void> held;
  std::atomic<bool> next_ran{false};
  std::promise<Answer> hold_answer, next_answer;
  const Reply value = {{"z", 1}, {"a", {true, nullptr}}};
  auto answers = [](Reply reply) {
    return [reply](AppState&, const HostEnv&, std::string_view, const json&) -> Result<Reply> {
      return reply;
    };
  };
  CommandTable table = {
      {"hold", Lane::kEngine,
       [&](AppState&, const HostEnv&, std::string_view, const json&) -> Result<Reply> {
         held.set_value();
         gate.pass();
         return Reply("held");
       }},
      {"next", Lane::kEngine,
       [&](AppState&, const HostEnv&, std::string_view, const json&) -> Result<Reply> {
         next_ran = true;
         return Reply("next");
       }},
      {"in_proxy_lane", Lane::kProxy, answers(value)},
      {"in_no_lane", Lane::kNone, answers(value)},
  };
  Result<std::unique_ptr<CommandBridge>> made =
      make_bridge(state, test::test_env(tmp.path()), std::move(table));
  ASSERT_TRUE(made.ok()) << made.message();
  std::unique_ptr<CommandBridge> bridge = std::move(made).value();
  // Opened before the bridge goes, whatever the checks found: the bridge answers every call.
  struct OpenAtEnd {
    Gate& gate;
    ~OpenAtEnd() { gate.open(); }
  } open_at_end{gate};

  bridge->invoke("hold", json::object(),
                 [&](Result<Reply> r) { hold_answer.set_value(test::answer_of(r)); });
  held.get_future().wait();
  bridge->invoke("next", json::object(),
                 [&](Result<Reply> r) { next_answer.set_value(test::answer_of(r)); });
  for (const char* name : {"in_proxy_lane", "in_no_lane"}) {
    Answer answer = call(*bridge, name);
    EXPECT_TRUE(answer.ok) << name;
    EXPECT_EQ(answer.json, R"({"z":1,"a":[true,null]})") << name;
  }
  EXPECT_FALSE(next_ran) << "the second engine-lane call ran while the first was held";
  gate.open();
  EXPECT_EQ(hold_answer.get_future().get().json, R"("held")");
  EXPECT_EQ(next_answer.get_future().get().json, R"("next")");
  // The bridge knows the commands of its own table only.
  EXPECT_EQ(call(*bridge, "status").json, json("command status not found").dump());
}

TEST(BridgeTest, ATableNamingACommandTwiceIsRefused) {
  test::TempDir tmp;
  AppState state;
  CommandTable table = host_commands();
  table.push_back(*find_command(table, "status"));
  Result<std::unique_ptr<CommandBridge>> made =
      make_bridge(state, test::test_env(tmp.path()), std::move(table));
  EXPECT_FALSE(made.ok());
  EXPECT_EQ(made.message(), "command table: status is listed twice");
}

}  // namespace
}  // namespace kestrava
