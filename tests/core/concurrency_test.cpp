#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/commands.h"
#include "host_support.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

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
    ~StopAtEnd() { (void)stop_singbox(state); }
  } stop_at_end{state};

  std::mt19937 random(42);
  for (int i = 0; i < calls; ++i) {
    std::string command;
    json args = json::object();
    switch (random() % 6) {
      case 0:
        command = "start_singbox";
        args = {
            {"req", {{"config_json", "{\"route\":{\"final\":\"" + std::to_string(i) + "\"}}"}}}};
        break;
      case 1:
        command = "stop_singbox";
        break;
      case 2:
        command = "set_system_proxy";
        args = {{"enable", true}};
        break;
      case 3:
        command = "set_system_proxy";
        args = {{"enable", false}};
        break;
      default:
        command = "status";
        break;
    }
    bridge->invoke(command, args, [&, command](Result<Reply> result) {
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
  EXPECT_EQ(running, state.engine_running());

  // Engines killed before they got going recorded nothing; every one that did is gone,
  // except the one the state records.
  const long kept = state.engine_id().value_or(-1);
  if (running) {
    EXPECT_TRUE(test::eventually(
        [&] { return test::recorded_args(test::data_dir(env), kept).size() == 4; }));
  }
  for (long pid : test::recorded_engine_pids(test::data_dir(env))) {
    if (pid == kept) {
      EXPECT_TRUE(test::process_running(pid));
    } else {
      EXPECT_TRUE(test::eventually([pid] { return test::process_gone(pid); }))
          << "engine " << pid << " left";
    }
  }
  test::Answer stopped = test::call(*bridge, "stop_singbox");
  EXPECT_EQ(stopped.json,
            R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  if (running) EXPECT_TRUE(test::eventually([kept] { return test::process_gone(kept); }));
  test::call(*bridge, "set_system_proxy", {{"enable", false}});
}

// Starts called at once from many threads, each with its own configuration: the engine
// that stays recorded read exactly the configuration its own start wrote, never another
// start's file or a torn mix.
TEST(ConcurrencyTest, OverlappingStartsEachRunTheirOwnConfiguration) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  test::install_engine(*env.exe_dir / "binaries");
  AppState state;
  constexpr int kThreads = 8;
  constexpr int kStartsPerThread = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kStartsPerThread; ++i) {
        // Sizes differ, so that a file written over another shows as a torn mix.
        const std::string config =
            json{{"log", {{"level", std::to_string(t * 1000 + i)}}},
                 {"route", {{"final", std::string(((t + i) % 7) * 4096, 'x')}}}}
                .dump();
        EXPECT_TRUE(start_singbox(state, env, {config}).ok());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  const long kept = state.engine_id().value_or(-1);
  ASSERT_NE(kept, -1);
  const fs::path read = test::data_dir(env) / ("read-" + std::to_string(kept) + ".txt");
  ASSERT_TRUE(test::eventually([&] { return fs::exists(read); }));
  const std::string what_it_read = test::read_file(read);
  EXPECT_EQ(what_it_read, test::read_file(data_folder::config_file(test::data_dir(env))));
  EXPECT_TRUE(json::accept(what_it_read)) << what_it_read.substr(0, 200);
  EXPECT_TRUE(stop_singbox(state).ok());
  EXPECT_TRUE(test::eventually([kept] { return test::process_gone(kept); }));
}

// Calls issued back to back, as a quick double click sends them: the later one's effect is
// the one that stays, round after round.
TEST(ConcurrencyTest, StateChangingCommandsTakeEffectInTheOrderIssued) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  test::install_engine(*env.exe_dir / "binaries");
  std::mutex lock;
  std::vector<bool> applied;  // what reached the system proxy, in order
  env.switch_system_proxy = [&](bool enable) {
    Status s = platform::write_system_proxy(enable);
    std::lock_guard<std::mutex> guard(lock);
    applied.push_back(enable);
    return s;
  };
  AppState state;
  auto bridge = test::bridge_for(state, env);
  const json start_args = {{"req", {{"config_json", "{}"}}}};

  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> on_done, off_done, start_done, stop_done;
    auto settle = [](std::promise<void>& done) {
      return [&done](Result<Reply>) { done.set_value(); };
    };
    bridge->invoke("set_system_proxy", {{"enable", true}}, settle(on_done));
    bridge->invoke("set_system_proxy", {{"enable", false}}, settle(off_done));
    bridge->invoke("start_singbox", start_args, settle(start_done));
    bridge->invoke("stop_singbox", json::object(), settle(stop_done));
    on_done.get_future().wait();
    off_done.get_future().wait();
    start_done.get_future().wait();
    stop_done.get_future().wait();

    EXPECT_EQ(test::call(*bridge, "status").json,
              R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_FALSE(applied.empty());
    EXPECT_FALSE(applied.back()) << "the proxy was left on";
  }
  // Every engine a start left behind was stopped by the stop issued after it.
  for (long pid : test::recorded_engine_pids(test::data_dir(env))) {
    EXPECT_TRUE(test::eventually([pid] { return test::process_gone(pid); })) << "engine " << pid;
  }
}

// A start that waits, in a slow engine probe or for its engine's listener, holds up neither
// status nor the proxy switch: both are answered while the starts still wait, and status
// says that no engine runs yet.
TEST(ConcurrencyTest, StatusAndProxyAreAnsweredWhileAStartWaits) {
  struct Case {
    const char* waits_in;
    // Makes a start in `env` wait; returns the start's configuration.
    std::function<std::string(const fs::path& root, HostEnv& env)> setup;
    // True once a start waits there.
    std::function<bool(const fs::path& root, const HostEnv& env)> waiting;
    // Lets the waiting starts go on; nothing when they go on by themselves (at a limit).
    std::function<void(const HostEnv& env)> release;
  };
  const Case cases[] = {
      {"its engine probe",
       [](const fs::path& root, HostEnv& env) {
         const fs::path hang = test::install_engine(root / "slow", "version-hang");
         env.search_dirs = [dir = hang.parent_path()] { return std::vector<fs::path>{dir}; };
         env.probe_limit = std::chrono::milliseconds(5000);
         return std::string("{}");
       },
       // The probe records itself.
       [](const fs::path& root, const HostEnv&) {
         for (const auto& entry : fs::directory_iterator(root / "slow"))
           if (entry.path().filename().string().starts_with("version-")) return true;
         return false;
       },
       nullptr},
      {"its engine's listener",
       [](const fs::path&, HostEnv& env) {
         test::install_engine(*env.exe_dir / "binaries", "run-listen-when-told");
         env.listener_port = test::free_loopback_port();
         // Only a fault reaches it: the engine listens once it is told to.
         env.ready_limit = std::chrono::milliseconds(60000);
         return test::listening_config(env.listener_port);
       },
       // The engine records itself once it runs, before it waits to be told.
       [](const fs::path&, const HostEnv& env) {
         return !test::recorded_engine_pids(test::data_dir(env)).empty();
       },
       [](const HostEnv& env) { test::write_file(test::data_dir(env) / "listen", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waits_in);
    test::TempDir tmp;
    HostEnv env = test::test_env(tmp.path());
    const std::string config = c.setup(tmp.path(), env);
    env.switch_system_proxy = [](bool) { return Status::OK(); };
    // Declared before the bridge, which answers every call when it goes.
    std::atomic<bool> start_answered{false};
    std::promise<void> starts_done;
    AppState state;
    auto bridge = test::bridge_for(state, env);

    for (int i = 0; i < 2; ++i) {
      bridge->invoke("start_singbox", {{"req", {{"config_json", config}}}}, [&, i](Result<Reply>) {
        start_answered = true;
        if (i == 1) starts_done.set_value();
      });
    }
    ASSERT_TRUE(test::eventually([&] { return c.waiting(tmp.path(), env); }));
    EXPECT_EQ(test::call(*bridge, "status").json,
              R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
    EXPECT_TRUE(test::call(*bridge, "set_system_proxy", {{"enable", true}}).ok);
    EXPECT_FALSE(start_answered) << "answered while the starts still waited";
    if (c.release) c.release(env);
    starts_done.get_future().wait();
    test::call(*bridge, "stop_singbox");
  }
}

}  // namespace
}  // namespace kestrava
