// The connection's recovery after a sleep or a change of network, with real engines (the test
// engine serving its controller as the engine does) and the real proxy keeper over the real
// system proxy (a private keyfile / the Wine prefix's registry).
#include <algorithm>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/engine_controller.h"
#include "core/engine_start.h"
#include "core/proxy_keeper.h"
#include "core/recovery.h"
#include "host_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

using platform::SystemEvent;
using test::eventually;
namespace fs = std::filesystem;

// Connected through the node "tokyo-1", which the test engine's controller knows.
constexpr const char* kConfig =
    R"({"outbounds":[{"type":"direct","tag":"tokyo-1"}],"route":{"final":"tokyo-1"}})";

// What the recoveries told, from whichever thread told it.
class Told {
 public:
  std::function<void(const RecoveryNews&)> listener() {
    return [this](const RecoveryNews& news) {
      std::lock_guard<std::mutex> lock(mu_);
      news_.push_back(news);
    };
  }
  std::vector<RecoveryNews> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return news_;
  }
  void forget() {
    std::lock_guard<std::mutex> lock(mu_);
    news_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<RecoveryNews> news_;
};

class RecoveryTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    data_ = test::data_dir(env_);
    env_.switch_system_proxy = [data = data_](bool enable) {
      return switch_system_proxy(data, enable);
    };
    test::install_engine(*env_.exe_dir / "binaries", "run-controller");
  }
  void TearDown() override { Disconnect(); }

  // Connected as the page connects, once the engine's controller answers.
  long Connect() {
    EXPECT_TRUE(start_singbox(state_, env_, {kConfig}).ok());
    EXPECT_TRUE(set_system_proxy(state_, env_, true).ok());
    EXPECT_TRUE(platform::system_proxy_is_ours());
    EXPECT_TRUE(eventually([&] {
      const std::optional<EngineController> controller = state_.engine_controller();
      return controller && controller_answers(*controller, std::chrono::milliseconds(500));
    }));
    return state_.engine_id().value_or(-1);
  }
  void Disconnect() {
    (void)stop_singbox(state_);
    (void)set_system_proxy(state_, env_, false);
    platform::remove_if_present(data_ / "node-down");
    platform::remove_if_present(data_ / "hold-delay");
  }

  // How often the engine `pid` was told to close its connections.
  int Closed(long pid) {
    const fs::path file = data_ / ("closed-" + std::to_string(pid) + ".txt");
    if (!fs::exists(file)) return 0;
    const std::string text = test::read_file(file);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  test::TempDir tmp_;
  HostEnv env_;
  fs::path data_;
  AppState state_;
};

struct Case {
  const char* name;
  SystemEvent event;
  bool connected;
  // The node's answers through the engine: "" answers, "once" fails once, "always" fails.
  const char* node_down;
  bool engine_killed;       // ended before the event, and nobody started it again
  bool user_changes_proxy;  // the user's own change of the settings while connected
  // What follows.
  bool told;
  RecoveryOutcome outcome;
  bool same_engine;
  int closed;  // the connections closed by the engine that ran before
  bool proxy_on_after;
};

const Case kCases[] = {
    {"engine alive and node answers: its connections closed", SystemEvent::kResumed, true, "",
     false, false, true, RecoveryOutcome::kOk, true, 1, true},
    {"a network change does the same", SystemEvent::kNetworkChanged, true, "", false, false, true,
     RecoveryOutcome::kOk, true, 1, true},
    {"node fails once, answers when asked again", SystemEvent::kResumed, true, "once", false, false,
     true, RecoveryOutcome::kOk, true, 1, true},
    {"node fails twice: started again", SystemEvent::kResumed, true, "always", false, false, true,
     RecoveryOutcome::kRestarted, false, 1, true},
    {"engine gone: started again", SystemEvent::kNetworkChanged, true, "", true, false, true,
     RecoveryOutcome::kRestarted, false, 0, true},
    {"proxy changed by the user: left alone, recorded off", SystemEvent::kResumed, true, "", false,
     true, true, RecoveryOutcome::kOk, true, 1, false},
    {"not connected: nothing", SystemEvent::kResumed, false, "", false, false, false,
     RecoveryOutcome::kOk, false, 0, false},
};

TEST_F(RecoveryTest, EachEventRecoversTheConnectionAsItsStateAsks) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Told told;
    Result<std::unique_ptr<Recovery>> recovery = Recovery::start(state_, env_, told.listener());
    ASSERT_TRUE(recovery.ok()) << recovery.message();
    const long before = c.connected ? Connect() : -1;
    if (*c.node_down) test::write_file(data_ / "node-down", std::string(c.node_down) + "\n");
    if (c.engine_killed) {
      ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(before)));
      ASSERT_TRUE(eventually([&] { return !state_.engine_running(); }));
    }
    const std::size_t engines_before = test::recorded_engine_pids(data_).size();
    std::string users_settings;
    if (c.user_changes_proxy) {
      ASSERT_TRUE(platform::write_system_proxy(false).ok());
      Result<std::string> now = platform::capture_system_proxy();
      ASSERT_TRUE(now.ok()) << now.message();
      users_settings = *now;
    }

    (*recovery)->on_system_event(c.event);
    (*recovery)->wait_until_idle();

    const std::vector<RecoveryNews> news = told.all();
    if (!c.told) {
      EXPECT_TRUE(news.empty());
      EXPECT_FALSE(state_.engine_running());
      EXPECT_EQ(test::recorded_engine_pids(data_).size(), engines_before);
      continue;
    }
    ASSERT_EQ(news.size(), 2u);
    EXPECT_EQ(news[0].kind, RecoveryNews::kRecovering);
    EXPECT_EQ(news[1].kind, RecoveryNews::kRecovered);
    EXPECT_EQ(news[1].outcome, c.outcome);
    EXPECT_EQ(news[1].reason.empty(), c.outcome == RecoveryOutcome::kOk);
    EXPECT_FALSE(state_.recovering());
    EXPECT_TRUE(state_.engine_running());
    EXPECT_EQ(state_.engine_id() == before, c.same_engine);
    EXPECT_EQ(state_.engine_node(), "tokyo-1");
    EXPECT_EQ(Closed(before), c.closed);
    EXPECT_EQ(state_.proxy_enabled(), c.proxy_on_after);
    EXPECT_EQ(platform::system_proxy_is_ours(), c.proxy_on_after);
    if (c.user_changes_proxy) {
      Result<std::string> now = platform::capture_system_proxy();
      ASSERT_TRUE(now.ok()) << now.message();
      EXPECT_EQ(*now, users_settings);
      EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data_)));
    }
    recovery->reset();
    Disconnect();
  }
}

// An engine that cannot be started again: the connection ends, nothing is left running, the
// settings are the user's again, and the reason says why.
TEST_F(RecoveryTest, AnEngineThatCannotBeStartedAgainEndsTheConnection) {
  Result<std::string> users = platform::capture_system_proxy();
  ASSERT_TRUE(users.ok()) << users.message();
  Told told;
  Result<std::unique_ptr<Recovery>> recovery = Recovery::start(state_, env_, told.listener());
  ASSERT_TRUE(recovery.ok()) << recovery.message();
  Connect();
  test::write_file(data_ / "node-down", "always\n");
  // Moved aside: a running program's file may be renamed on every platform, not removed.
  const fs::path binaries = *env_.exe_dir / "binaries";
  fs::rename(binaries / platform::engine_file_name(), binaries / "moved-aside");

  (*recovery)->on_system_event(SystemEvent::kResumed);
  (*recovery)->wait_until_idle();

  const std::vector<RecoveryNews> news = told.all();
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[1].outcome, RecoveryOutcome::kFailed);
  EXPECT_NE(news[1].reason.find(kEngineNotFound), std::string::npos) << news[1].reason;
  EXPECT_FALSE(state_.engine_running());
  EXPECT_EQ(state_.document_to_restart(), "");
  EXPECT_EQ(state_.end_reason(), news[1].reason);
  EXPECT_FALSE(state_.proxy_enabled());
  Result<std::string> now = platform::capture_system_proxy();
  ASSERT_TRUE(now.ok()) << now.message();
  EXPECT_EQ(*now, *users);
  EXPECT_FALSE(fs::exists(data_folder::config_file(data_)));
}

// Events during a recovery make one more afterwards, however many come, and the two never
// overlap; a sleep is only remembered, and the network's changes until the wake make none.
TEST_F(RecoveryTest, EventsDuringARecoveryMakeOneMoreAfterIt) {
  Told told;
  Result<std::unique_ptr<Recovery>> recovery = Recovery::start(state_, env_, told.listener());
  ASSERT_TRUE(recovery.ok()) << recovery.message();
  const long engine = Connect();
  test::write_file(data_ / "hold-delay", "held\n");

  (*recovery)->on_system_event(SystemEvent::kNetworkChanged);
  ASSERT_TRUE(eventually([&] { return !told.all().empty(); }));
  for (SystemEvent more :
       {SystemEvent::kResumed, SystemEvent::kNetworkChanged, SystemEvent::kNetworkChanged}) {
    (*recovery)->on_system_event(more);
  }
  EXPECT_EQ(told.all().size(), 1u);
  // Meanwhile the status says so, and a gap is no end with a reason.
  const nlohmann::json during = nlohmann::json(Reply(*kestrava::status(state_)));
  EXPECT_EQ(during["recovering"], true);
  EXPECT_FALSE(during.contains("reason"));
  fs::remove(data_ / "hold-delay");
  (*recovery)->wait_until_idle();

  std::vector<RecoveryNews> news = told.all();
  ASSERT_EQ(news.size(), 4u);
  for (std::size_t i = 0; i < news.size(); ++i) {
    EXPECT_EQ(news[i].kind, i % 2 == 0 ? RecoveryNews::kRecovering : RecoveryNews::kRecovered);
  }
  EXPECT_EQ(Closed(engine), 2);
  EXPECT_EQ(state_.engine_id(), engine);
  EXPECT_FALSE(nlohmann::json(Reply(*kestrava::status(state_))).contains("recovering"));

  told.forget();
  (*recovery)->on_system_event(SystemEvent::kSuspending);
  (*recovery)->on_system_event(SystemEvent::kNetworkChanged);
  (*recovery)->wait_until_idle();
  EXPECT_TRUE(told.all().empty());
  (*recovery)->on_system_event(SystemEvent::kResumed);
  (*recovery)->wait_until_idle();
  news = told.all();
  ASSERT_EQ(news.size(), 2u);
  EXPECT_EQ(news[1].outcome, RecoveryOutcome::kOk);
  EXPECT_EQ(Closed(engine), 3);
}

}  // namespace
}  // namespace kestrava
