// The private engine that measures while no engine runs, and the controller the host gives
// the engine it starts: against the test engine, which serves the controller it is given.
#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/engine_controller.h"
#include "core/lifecycle.h"
#include "event_log.h"
#include "host_support.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EventLog;
using test::eventually;

// Without a running engine: a private one from the page's document, with the test engine
// serving the controller the host gave it.
class PrivateEngineTest : public testing::Test {
 protected:
  // The listener is registered before a bridge exists, so log_ also gets the events of a run that
  // ends early. Each test builds its own bridge after choosing the kind of test engine to install.
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    // Bounds the wait for a private engine's controller. The test whose engine serves none waits
    // the limit out, and so lowers it to 300 ms.
    env_.controller_limit = std::chrono::milliseconds(5000);
    state_.on_host_event([this](const std::string& event) { log_.add(event); });
  }
  // Private engines leave their recorded pids here, apart from the data folder itself. An empty
  // list from this folder therefore shows that no private engine was started.
  fs::path MeasureDir() { return data_folder::measure_dir(test::data_dir(env_)); }

  // The order matters at the end of a test: members are destroyed from the last to the first, so
  // state_ goes while log_, which its listener writes to, still exists, and the folder goes last.
  test::TempDir tmp_;
  EventLog log_;
  HostEnv env_;
  AppState state_;
};

// Holds on purpose what a private engine must not take over: a listener on 2080, DNS and route
// rules, a log file, a cache and a controller of its own. The first tag is not ASCII, so tags are
// also checked as UTF-8 on their way through the command, the engine and the events.
constexpr const char* kPageDocument = R"({
  "log": {"level": "info", "output": "box.log"},
  "dns": {"servers": [{"type": "local", "tag": "local"}], "rules": [{"rule_set": "x", "server": "local"}],
          "final": "local"},
  "inbounds": [{"type": "mixed", "tag": "in", "listen": "127.0.0.1", "listen_port": 2080}],
  "outbounds": [{"type": "direct", "tag": "节点 A"}, {"type": "direct", "tag": "node-b"}],
  "route": {"rules": [{"inbound": "in", "outbound": "node-b"}], "final": "节点 A",
            "default_domain_resolver": "local"},
  "experimental": {"cache_file": {"enabled": true, "path": "cache.db"},
                   "clash_api": {"external_controller": "127.0.0.1:9090", "secret": "page-secret"}}
})";

TEST_F(PrivateEngineTest, MeasuresThroughItsOwnEngineAndLeavesNothingBehind) {
  test::install_engine(*env_.exe_dir / "binaries", "run-controller");
  auto bridge = test::bridge_for(state_, env_);
  // "nobody" is no outbound of the document. It must come back as a result of its own, "unknown",
  // and must not make the call fail.
  const test::Answer answer =
      test::call(*bridge, "measure_nodes",
                 {{"tags", {"节点 A", "node-b", "nobody"}}, {"config_json", kPageDocument}});
  ASSERT_TRUE(answer.ok) << answer.json;
  const json reply = json::parse(answer.json);
  // Tells which engine measures: "test-engine" for a private one, "engine" for the one that is
  // running.
  EXPECT_EQ(reply.at("through"), "test-engine");
  const std::uint64_t run = reply.at("run").get<std::uint64_t>();
  // The answer carries just the run's number; the results follow as events. Reading them before
  // the run is done could miss some.
  ASSERT_TRUE(eventually([&] { return log_.run_done(run); }));

  std::map<std::string, json> results = log_.results(run);
  // Indexing a tag without a result puts a null into the map, and at() on a null throws, so a
  // missing node fails the test here.
  EXPECT_EQ(results["节点 A"].at("outcome"), "ok");
  EXPECT_EQ(results["node-b"].at("delay_ms"), 10);
  EXPECT_EQ(results["nobody"].at("outcome"), "unknown");

  // What the private engine read: the nodes and their DNS, its own controller, nothing that
  // listens, routes, writes a cache or a log.
  const std::vector<long> pids = test::recorded_engine_pids(MeasureDir());
  // One engine serves all three tags. The check must stop the test, since pids[0] is used from
  // here on.
  ASSERT_EQ(pids.size(), 1u);
  const json read =
      json::parse(test::read_file(MeasureDir() / ("read-" + std::to_string(pids[0]) + ".txt")));
  EXPECT_FALSE(read.contains("inbounds"));
  EXPECT_EQ(read.at("outbounds"), json::parse(kPageDocument).at("outbounds"));
  // The servers and the final server stay, the rules go: the one rule needs the rule set "x". The
  // route below is cut in the same way, to its resolver alone.
  EXPECT_EQ(read.at("dns"),
            json::parse(R"({"servers":[{"type":"local","tag":"local"}],"final":"local"})"));
  EXPECT_EQ(read.at("route"), json::parse(R"({"default_domain_resolver":"local"})"));
  EXPECT_EQ(read.at("log"), json::parse(R"({"disabled":true})"));
  const json& experimental = read.at("experimental");
  // A size of one shows that cache_file is gone, so the private engine cannot touch the cache of
  // the page's engine.
  EXPECT_EQ(experimental.size(), 1u) << experimental.dump();
  const json& clash = experimental.at("clash_api");
  const std::string address = clash.at("external_controller");
  // The first ten characters are the loopback address with its colon; the port after them is the
  // host's choice and must differ from the document's 9090.
  EXPECT_EQ(address.substr(0, 10), "127.0.0.1:");
  EXPECT_NE(address, "127.0.0.1:9090");
  const std::string secret = clash.at("secret");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_NE(secret, "page-secret");
  // Events go to the page, which must learn neither the secret nor the address, not even from an
  // error text.
  for (const std::string& text : log_.texts()) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(address), std::string::npos) << text;
  }
  EXPECT_EQ(answer.json.find(secret), std::string::npos);

  // Gone by the last batch: the engine and its file.
  EXPECT_TRUE(eventually([&] { return test::process_gone(pids[0]); }));
  // The file's name carries the run's number. It is looked for once, without waiting, because it
  // must be gone by the time the run is done.
  EXPECT_FALSE(fs::exists(data_folder::measure_config_file(test::data_dir(env_), run)));
  // A private engine is not recorded as the running one, so measuring does not make the page look
  // connected.
  EXPECT_FALSE(state_.engine_running());
}

TEST_F(PrivateEngineTest, AnEngineWhoseControllerNeverAnswersEndsTheRunWithErrors) {
  test::install_engine(*env_.exe_dir / "binaries");  // runs, serves nothing
  env_.controller_limit = std::chrono::milliseconds(300);
  auto bridge = test::bridge_for(state_, env_);
  const test::Answer answer =
      test::call(*bridge, "measure_nodes", {{"tags", {"node-b"}}, {"config_json", kPageDocument}});
  // The command still succeeds: the controller's silence shows up later, as the end of the run.
  ASSERT_TRUE(answer.ok) << answer.json;
  const std::uint64_t run = json::parse(answer.json).at("run").get<std::uint64_t>();
  ASSERT_TRUE(eventually([&] { return log_.run_done(run); }));
  const std::vector<json> events = log_.of_run(run);
  // With no controller nothing can be asked, so a single event holds the node's result, the reason
  // and the end of the run.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("results")[0].at("outcome"), "error");
  EXPECT_NE(events[0].at("error").get<std::string>().find("did not answer"), std::string::npos);
  // The engine did start, so the failed run has to end it and remove its file just as a good one
  // does.
  const std::vector<long> pids = test::recorded_engine_pids(MeasureDir());
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(eventually([&] { return test::process_gone(pids[0]); }));
  EXPECT_FALSE(fs::exists(data_folder::measure_config_file(test::data_dir(env_), run)));
}

TEST_F(PrivateEngineTest, RefusedWithoutADocumentOrWithOneTheCheckRefuses) {
  test::install_engine(*env_.exe_dir / "binaries", "run-controller");
  auto bridge = test::bridge_for(state_, env_);
  // The first case has neither a running engine nor a document. The second has a document that
  // listens on all interfaces, and the error names the refused member by its path.
  const std::pair<json, const char*> cases[] = {
      {{{"tags", {"a"}}}, "nothing to measure through"},
      {{{"tags", {"a"}},
        {"config_json", R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":1}]})"}},
       "inbounds[0].listen"},
  };
  for (const auto& [args, error] : cases) {
    const test::Answer answer = test::call(*bridge, "measure_nodes", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find(error), std::string::npos) << answer.json;
  }
  // Both refusals come before an engine is started.
  EXPECT_TRUE(test::recorded_engine_pids(MeasureDir()).empty());
}

// The engine start_singbox starts gets the host's controller in place of the document's, and
// the nodes are measured through it.
TEST_F(PrivateEngineTest, TheStartedEngineGetsTheHostsControllerAndMeasuresThroughIt) {
  test::install_engine(*env_.exe_dir / "binaries", "run-controller");
  auto bridge = test::bridge_for(state_, env_);
  json document = json::parse(kPageDocument);
  // Of these three members just default_mode may reach the engine; the comparison below fails if
  // either of the others does.
  document["experimental"]["clash_api"]["default_mode"] = "global";
  document["experimental"]["clash_api"]["external_ui"] = "ui";
  document["experimental"]["clash_api"]["access_control_allow_origin"] = {"*"};
  // The listener's rule has to go with it, as it names the inbound "in".
  document.erase("inbounds");
  document["route"].erase("rules");
  const test::Answer started =
      test::call(*bridge, "start_singbox", {{"req", {{"config_json", document.dump()}}}});
  ASSERT_TRUE(started.ok) << started.json;
  // Read from the file written for the engine, since the document sent still holds the page's
  // controller.
  const json written = json::parse(test::read_file(data_folder::config_file(test::data_dir(env_))));
  const json& clash = written.at("/experimental/clash_api"_json_pointer);
  const std::optional<EngineController> controller = state_.engine_controller();
  ASSERT_TRUE(controller);
  // The whole object is compared, so an additional member fails as well as a wrong one.
  EXPECT_EQ(clash, json({{"default_mode", "global"},
                         {"external_controller", "127.0.0.1:" + std::to_string(controller->port)},
                         {"secret", controller->secret}}));
  EXPECT_NE(controller->port, 9090);
  // Unlike a private engine, the started one keeps the document's cache.
  EXPECT_EQ(written.at("experimental").at("cache_file"), document["experimental"]["cache_file"]);
  EXPECT_EQ(started.json.find(controller->secret), std::string::npos);

  // The test's start waits for no listener: the engine opens its controller a moment later.
  ASSERT_TRUE(
      eventually([&] { return controller_answers(*controller, std::chrono::milliseconds(500)); }));
  // No config_json this time: the running engine is enough to measure through.
  const test::Answer answer =
      test::call(*bridge, "measure_nodes", {{"tags", {"node-b"}}, {"timeout_ms", 2000}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json).at("through"), "engine");
  const std::uint64_t run = json::parse(answer.json).at("run").get<std::uint64_t>();
  ASSERT_TRUE(eventually([&] { return log_.run_done(run); }));
  EXPECT_EQ(log_.results(run)["node-b"].at("delay_ms"), 10);
  EXPECT_TRUE(test::recorded_engine_pids(MeasureDir()).empty());
  for (const std::string& text : log_.texts()) {
    EXPECT_EQ(text.find(controller->secret), std::string::npos) << text;
  }
  test::call(*bridge, "stop_singbox");
  // The controller is forgotten with its engine, so a later measurement cannot be sent to a port
  // nobody serves.
  EXPECT_FALSE(state_.engine_controller());
}

// A later run of the host that takes over the engine an earlier one left running finds its
// controller in the engine's file, and measures through that engine, not a test engine.
TEST_F(PrivateEngineTest, AnEngineTakenOverAtStartUpIsMeasuredThroughItsController) {
  test::install_engine(*env_.exe_dir / "binaries", "run-controller");
  auto bridge = test::bridge_for(state_, env_);
  json document = json::parse(kPageDocument);
  document.erase("inbounds");
  document["route"].erase("rules");
  ASSERT_TRUE(
      test::call(*bridge, "start_singbox", {{"req", {{"config_json", document.dump()}}}}).ok);
  const std::optional<EngineController> controller = state_.engine_controller();
  ASSERT_TRUE(controller);
  ASSERT_TRUE(
      eventually([&] { return controller_answers(*controller, std::chrono::milliseconds(500)); }));

  // Plays the next run of the host over the same data folder, while state_ still holds the engine
  // it started.
  AppState later;
  EventLog later_log;
  later.on_host_event([&](const std::string& event) { later_log.add(event); });
  ASSERT_TRUE(start_up(later, env_).ok());
  ASSERT_TRUE(later.engine_running());
  const std::optional<EngineController> found = later.engine_controller();
  ASSERT_TRUE(found);
  // Both values were chosen by the first host and never handed to the second, so equal ones must
  // have come from the folder.
  EXPECT_EQ(found->port, controller->port);
  EXPECT_EQ(found->secret, controller->secret);
  auto later_bridge = test::bridge_for(later, env_);
  const test::Answer answer =
      test::call(*later_bridge, "measure_nodes", {{"tags", {"node-b"}}, {"timeout_ms", 2000}});
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json).at("through"), "engine");
  const std::uint64_t run = json::parse(answer.json).at("run").get<std::uint64_t>();
  ASSERT_TRUE(eventually([&] { return later_log.run_done(run); }));
  EXPECT_EQ(later_log.results(run)["node-b"].at("delay_ms"), 10);
  for (const std::string& text : later_log.texts()) {
    EXPECT_EQ(text.find(controller->secret), std::string::npos) << text;
  }
  // The second host's bridge goes while the engine still runs; then the first host, which started
  // the process, stops it.
  later_bridge.reset();
  test::call(*bridge, "stop_singbox");
}

}  // namespace
}  // namespace kestrava
