#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/commands.h"
#include "core/bridge.h"
#include "host_support.h"

namespace kestrava {
namespace {

using nlohmann::json;

// Hundreds of overlapping calls on the pool, with real engines and the real system proxy
// (a private keyfile / the Wine prefix's registry): every call is answered, and afterwards
// exactly the engine the state records is alive; every other one is gone.
TEST(ConcurrencyTest, OverlappingCallsAllFinishAndLeaveOneConsistentState) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  test::install_engine(*env.exe_dir / "binaries");
  const int calls = 240;
  std::mutex lock;
  std::condition_variable done;
  int answered = 0;
  std::vector<std::string> failures;
  // Declared after what the answers touch, so it is gone (every call answered) first.
  AppState state;
  auto bridge = test::bridge_for(state, env);
  struct StopAtEnd {
    AppState& state;
    ~StopAtEnd() { stop_singbox(state); }
  } stop_at_end{state};

  std::mt19937 random(42);
  for (int i = 0; i < calls; ++i) {
    std::string command;
    json args = json::object();
    switch (random() % 6) {
      case 0: command = "start_singbox"; args = {{"req", {{"config_json", "{\"n\":" + std::to_string(i) + "}"}}}}; break;
      case 1: command = "stop_singbox"; break;
      case 2: command = "set_system_proxy"; args = {{"enable", true}}; break;
      case 3: command = "set_system_proxy"; args = {{"enable", false}}; break;
      default: command = "status"; break;
    }
    bridge->invoke(command, args, [&, command](Result<StatusReply> result) {
      const test::Answer answer = test::answer_of(result);
      std::lock_guard<std::mutex> guard(lock);
      if (!answer.ok) failures.push_back(command + ": " + answer.json);
      ++answered;
      done.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(done.wait_for(guard, std::chrono::seconds(300), [&] { return answered == calls; }))
        << "answered " << answered << " of " << calls;
    EXPECT_TRUE(failures.empty()) << failures.front();
  }

  // Nothing runs any more: the last set_system_proxy decides the flag.
  test::Answer last_proxy = test::call(*bridge, "set_system_proxy", {{"enable", true}});
  ASSERT_TRUE(last_proxy.ok) << last_proxy.json;
  const json final_status = json::parse(test::call(*bridge, "status").json);
  EXPECT_TRUE(final_status["proxy_enabled"].get<bool>());
  EXPECT_EQ(json::parse(last_proxy.json)["running"], final_status["running"]);
  const bool running = final_status["running"].get<bool>();
  EXPECT_EQ(running, state.engine_recorded());

  // Engines killed before they got going recorded nothing; every one that did is gone,
  // except the one the state records.
  const long kept = state.engine_id().value_or(-1);
  if (running) {
    EXPECT_TRUE(test::eventually([&] {
      return test::recorded_args(test::data_dir(env), kept).size() == 4;
    }));
  }
  for (long pid : test::recorded_engine_pids(test::data_dir(env))) {
    if (pid == kept) {
      EXPECT_TRUE(test::process_running(pid));
    } else {
      EXPECT_TRUE(test::eventually([pid] { return test::process_gone(pid); })) << "engine " << pid << " left";
    }
  }
  test::Answer stopped = test::call(*bridge, "stop_singbox");
  EXPECT_EQ(stopped.json, R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  if (running) EXPECT_TRUE(test::eventually([kept] { return test::process_gone(kept); }));
  test::call(*bridge, "set_system_proxy", {{"enable", false}});
}

}  // namespace
}  // namespace kestrava
