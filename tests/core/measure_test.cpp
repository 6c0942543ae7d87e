// Measuring the nodes: the scheduler and the commands against a controller of the test's own
// that answers as the engine's does, and the private engine against the test engine.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/commands.h"
#include "core/engine_controller.h"
#include "core/measure_desk.h"
#include "core/measure_run.h"
#include "event_log.h"
#include "host_support.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::EventLog;
using test::eventually;

// A controller that answers GET /proxies/<tag>/delay as the engine's does, by the tag's
// first word:
//   fast   {"delay":7}          slow  {"delay":250} after 250 ms
//   fail   503                  late  504 (the engine's answer when its limit passes)
//   flaky  503 the first time, {"delay":9} after
//   held   {"delay":1} once the test opens the gate
//   any other: 404
// It counts the requests per tag, the requests in flight (the most at once, overall and among
// second tries), and refuses a request without the secret with 401.
class FakeController {
 public:
  // Port 0 is a placeholder until the server is bound. The secret is fixed, so the tests can
  // search events and answers for it.
  FakeController() : controller_{0, "test-secret-0123456789"} {
    // httplib runs handlers on several threads, so the shared counts are touched under mu_ alone.
    server_.Get(R"(/proxies/([^/]+)/delay)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  // Returns before anything is counted: a request without the right secret shows
                  // up as a missing request in the tests' counts.
                  if (req.get_header_value("Authorization") != "Bearer " + controller_.secret) {
                    res.status = 401;
                    return;
                  }
                  const std::string tag = req.matches[1];
                  int seen = 0;
                  {
                    std::lock_guard<std::mutex> lock(mu_);
                    // seen is 1 for a tag's first request and 2 for its second try, which is how
                    // flaky tags and the second-try counts tell them apart.
                    seen = ++requests_[tag];
                    timeouts_.insert(req.get_param_value("timeout"));
                    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
                    if (seen > 1)
                      max_second_in_flight_ = std::max(max_second_in_flight_, ++second_in_flight_);
                    changed_.notify_all();
                  }
                  // The lock is released before this call. Kept, it would let one request in at a
                  // time, so the most in flight could not pass 1, and a held tag would block on
                  // locking mu_ again. "slow-12" gives the kind "slow"; a tag without a dash is
                  // its own kind.
                  answer(tag.substr(0, tag.find('-')), seen, res);
                  // Counted down before httplib sends the answer. A client that asks its next node
                  // on receiving it is then not counted together with the request just ended.
                  std::lock_guard<std::mutex> lock(mu_);
                  --in_flight_;
                  if (seen > 1) --second_in_flight_;
                  changed_.notify_all();
                });
    // Binding comes first: the port is known, and no longer written, before the server's thread
    // starts, so controller() needs no lock.
    controller_.port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopped only once it runs: a stop before that would be missed.
    EXPECT_TRUE(eventually([this] { return server_.is_running(); }));
  }
  // The gate opens first, because a handler still waiting at it would keep the server's thread
  // from ending and join() would hang.
  ~FakeController() {
    open_gate();
    server_.stop();
    thread_.join();
  }

  const EngineController& controller() const { return controller_; }
  // The gate does not close again: held tags asked after this are answered at once.
  void open_gate() {
    std::lock_guard<std::mutex> lock(mu_);
    gate_open_ = true;
    changed_.notify_all();
  }
  // Waits (bounded by a fault only) until `count` requests are in flight.
  bool in_flight_reaches(int count) {
    // The lock is taken anew for each look, so handlers can count themselves in between. False
    // means the wait ran out, which callers assert on.
    return eventually([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return in_flight_ >= count;
    });
  }
  // Looks before indexing, so that asking about a tag nobody requested adds no entry to the map.
  int requests(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.count(tag) ? requests_[tag] : 0;
  }
  // Second tries count too: a failing node adds 2.
  int total_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    int total = 0;
    for (const auto& [tag, count] : requests_) total += count;
    return total;
  }
  int max_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }
  int max_second_in_flight() {
    std::lock_guard<std::mutex> lock(mu_);
    return max_second_in_flight_;
  }
  std::set<std::string> timeouts() {
    std::lock_guard<std::mutex> lock(mu_);
    return timeouts_;
  }

 private:
  // Called without mu_ held; the held kind takes it itself.
  void answer(const std::string& kind, int seen, httplib::Response& res) {
    auto delay = [&](int ms) { res.set_content(json({{"delay", ms}}).dump(), "application/json"); };
    if (kind == "fast") return delay(7);
    if (kind == "slow") {
      // Keeps the request in flight long enough for others to overlap it, without which the
      // concurrency counts would prove little.
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return delay(250);
    }
    // fail gets this on both tries, flaky on the first alone, so its second request falls through
    // to the 9 below.
    if (kind == "fail" || (kind == "flaky" && seen == 1)) {
      res.status = 503;
      res.set_content(R"({"message":"An error occurred in the delay test"})", "application/json");
      return;
    }
    if (kind == "flaky") return delay(9);
    if (kind == "late") {
      res.status = 504;
      res.set_content(R"({"message":"Timeout"})", "application/json");
      return;
    }
    if (kind == "held") {
      std::unique_lock<std::mutex> lock(mu_);
      // Waiting releases mu_, so other requests can still be counted and open_gate() can get in.
      // Each change of the counts wakes this too, and the condition sends it back to waiting.
      changed_.wait(lock, [this] { return gate_open_; });
      return delay(1);
    }
    res.status = 404;
    res.set_content(R"({"message":"Resource not found"})", "application/json");
  }

  EngineController controller_;
  httplib::Server server_;
  std::thread thread_;
  // Guards the counts, the timeouts and the gate below. The controller above it is settled in the
  // constructor and read without it.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, int> requests_;
  std::set<std::string> timeouts_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int second_in_flight_ = 0;
  int max_second_in_flight_ = 0;
  bool gate_open_ = false;
};

// A run over `tags` against `fake`, its events in `log`, waited for to the end.
void measure(FakeController& fake, EventLog& log, std::uint64_t id,
             const std::vector<std::string>& tags, MeasureRunSettings settings,
             MeasureSlots& slots) {
  // The first function makes the probe the run asks its nodes with, the second gets the results in
  // batches. The run keeps references to log and perhaps works on other threads, so it must end
  // before this returns.
  Result<std::shared_ptr<MeasureRun>> run = MeasureRun::start(
      id, tags, settings,
      [controller = fake.controller()]() -> Result<MeasureProbe> {
        // The controller is copied into the probe, which therefore does not depend on the fake's
        // own member.
        return MeasureProbe([controller](const std::string& tag, int timeout_ms) {
          return ask_delay(controller, tag, "", timeout_ms);
        });
      },
      [&log](std::uint64_t run_id, std::vector<Measurement> results, bool done,
             const std::string& error) {
        // Batches are logged as the event text, so the tests read a run's results the same way
        // whether it came from here or from a command.
        log.add(measure_results_event(run_id, results, done, error));
      },
      slots);
  // Ends this helper alone, not the test that called it; that test then fails on its missing
  // results as well.
  ASSERT_TRUE(run.ok()) << run.message();
  (*run)->wait();
}

TEST(MeasureRunTest, EachNodesOutcomeAsTheControllerTellsIt) {
  struct Case {
    const char* tag;
    const char* outcome;
    json delay;
    int requests;  // a node that failed is asked once more
  };
  // Just errors and timeouts are asked again. flaky-a gets 503, then 9, and so ends as "ok" after
  // 2 requests, while a 404 is final after 1. The last tag holds characters with a meaning in a
  // URL: unescaped, its # or ? would cut the path short and the fake would not count the request
  // under the full tag.
  const Case cases[] = {
      {"fast-a", "ok", 7, 1},
      {"slow-a", "ok", 250, 1},
      {"fail-a", "error", nullptr, 2},
      {"late-a", "timeout", nullptr, 2},
      {"gone-a", "unknown", nullptr, 1},
      {"flaky-a", "ok", 9, 2},
      {"节点 #1?&=%", "unknown", nullptr, 1},
  };
  FakeController fake;
  EventLog log;
  MeasureSlots slots;
  std::vector<std::string> tags;
  for (const Case& c : cases) tags.push_back(c.tag);
  MeasureRunSettings settings;
  // Must reach the controller unchanged as the timeout parameter. The set compared below holds
  // this one value, so second tries carry it too.
  settings.timeout_ms = 1500;
  measure(fake, log, 1, tags, settings, slots);

  std::map<std::string, json> results = log.results(1);
  // One result per tag: a first failure that is asked again must not add or lose a node.
  EXPECT_EQ(results.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ASSERT_TRUE(results.count(c.tag));
    EXPECT_EQ(results[c.tag].at("outcome"), c.outcome);
    // A node without a measured delay has null here, not 0, which would look like a very fast
    // node.
    EXPECT_EQ(results[c.tag].at("delay_ms"), c.delay);
    EXPECT_GT(results[c.tag].at("at").get<std::int64_t>(), 0);
    EXPECT_EQ(fake.requests(c.tag), c.requests);
  }
  EXPECT_EQ(fake.timeouts(), std::set<std::string>{"1500"});
  const std::vector<json> events = log.of_run(1);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().at("done").get<bool>());
  // Just the last event may say done, or a listener would stop before the rest arrived. Written as
  // i + 1 because size() - 1 would wrap around on an empty list.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(events[i].at("done"));
}

// A controller that does not listen, or answers nothing within the limit: an error, not a
// result that looks measured.
TEST(MeasureRunTest, AControllerThatCannotBeAskedCountsAsAnError) {
  // The port was free a moment ago, so nothing is expected to listen there and the connection is
  // refused or runs into the 100 ms.
  const EngineController nobody{test::free_loopback_port(), "x"};
  EXPECT_EQ(ask_delay(nobody, "fast-a", "", 100).outcome, MeasureOutcome::kError);
}

TEST(MeasureRunTest, NeverMoreInFlightThanTheBoundAndSecondTriesTwoAtATime) {
  FakeController fake;
  EventLog log;
  MeasureSlots slots;
  std::vector<std::string> tags;
  // With 6 at a time the 40 slow nodes alone need 7 rounds of 250 ms, about 1.75 s, which leaves
  // ample time for requests beyond the bound to show. The 12 failing nodes supply the second
  // tries.
  for (int i = 0; i < 40; ++i) tags.push_back("slow-" + std::to_string(i));
  for (int i = 0; i < 12; ++i) tags.push_back("fail-" + std::to_string(i));
  MeasureRunSettings settings;
  settings.concurrency = 6;
  measure(fake, log, 1, tags, settings, slots);
  // The upper bound is the rule under test. The lower one just shows that requests were counted,
  // as a busy machine need not reach 6.
  EXPECT_LE(fake.max_in_flight(), 6);
  EXPECT_GE(fake.max_in_flight(), 1);
  EXPECT_LE(fake.max_second_in_flight(), kRetryConcurrency);
  // 40 slow nodes asked once and 12 failing ones asked twice make 64 requests, yet 52 results.
  EXPECT_EQ(fake.total_requests(), 40 + 2 * 12);
  EXPECT_EQ(log.results(1).size(), tags.size());
}

TEST(MeasureRunTest, ResultsArriveInBatchesNotOneEventPerNode) {
  FakeController fake;
  EventLog log;
  MeasureSlots slots;
  std::vector<std::string> tags;
  for (int i = 0; i < 2000; ++i) tags.push_back("fast-" + std::to_string(i));
  measure(fake, log, 5, tags, MeasureRunSettings{}, slots);
  const std::vector<json> events = log.of_run(5);
  EXPECT_EQ(log.results(5).size(), 2000u);
  // Fewer than 200 events for 2000 nodes means more than ten results in an event on average. The
  // exact number depends on timing, so it is not fixed here.
  EXPECT_LT(events.size(), 2000u / 10);
  for (const json& event : events) EXPECT_EQ(event.at("name"), "measure-results");
}

// The desk and the commands, through an engine recorded with the fake's controller.
class MeasureDeskTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    // This engine serves no controller. It just has to be a live process, since the measuring goes
    // to the fake recorded with it.
    test::install_engine(*env_.exe_dir / "binaries");
    state_.on_host_event([this](const std::string& event) { log_.add(event); });
    // A running engine, recorded as the host records one it started with this controller.
    const fs::path program = *env_.exe_dir / "binaries" / env_.engine_name;
    const fs::path config = tmp_.path() / "engine-config.json";
    test::write_file(config, "{}");
    // The process is really spawned and the fake's controller is recorded with it, so
    // measure_nodes finds a running engine and has no need of a document.
    ASSERT_TRUE(state_
                    .replace_engine([] { return Status::OK(); },
                                    [&]() -> Result<platform::ChildProcess> {
                                      return platform::spawn_quiet(
                                          program, {"run", "-c", platform::path_to_utf8(config)});
                                    },
                                    [] {}, "", fake_.controller())
                    .ok());
    bridge_ = test::bridge_for(state_, env_);
  }
  // The log is searched last, after the bridge and the engine are gone, so that events from their
  // ending are checked too.
  void TearDown() override {
    bridge_.reset();
    (void)state_.stop_engine();
    // Nothing the host sent the page holds the controller's secret or its address.
    for (const std::string& text : log_.texts()) ExpectNoController(text);
  }
  void ExpectNoController(const std::string& text) {
    EXPECT_EQ(text.find(fake_.controller().secret), std::string::npos) << text;
    EXPECT_EQ(text.find(":" + std::to_string(fake_.controller().port)), std::string::npos) << text;
  }
  // Uses EXPECT because gtest's ASSERT cannot stand in a function that returns a value. If the
  // call was refused, reading the missing members throws and still ends the test.
  std::uint64_t Measure(const json& args) {
    const test::Answer answer = test::call(*bridge_, "measure_nodes", args);
    ExpectNoController(answer.json);
    EXPECT_TRUE(answer.ok) << answer.json;
    const json reply = json::parse(answer.json);
    EXPECT_EQ(reply.at("through"), "engine");
    return reply.at("run").get<std::uint64_t>();
  }

  // bridge_ is declared last and so destroyed first, before the state and the environment it was
  // built from.
  test::TempDir tmp_;
  FakeController fake_;
  EventLog log_;
  HostEnv env_;
  AppState state_;
  std::unique_ptr<CommandBridge> bridge_;
};

TEST_F(MeasureDeskTest, StopDropsTheWaitingNodesAndEndsTheRun) {
  std::vector<std::string> tags;
  for (int i = 0; i < 10; ++i) tags.push_back("held-" + std::to_string(i));
  // Two held nodes fill the run's bound and stay there until the gate opens, which leaves exactly
  // eight waiting.
  const std::uint64_t run = Measure({{"tags", tags}, {"concurrency", 2}});
  // Without this wait the stop could come before both nodes were asked, and the counts of 2 below
  // would depend on timing.
  ASSERT_TRUE(fake_.in_flight_reaches(2));
  const test::Answer stopped = test::call(*bridge_, "stop_measure");
  // The answer comes while the gate is still shut, so stopping does not wait for the requests in
  // flight.
  EXPECT_EQ(stopped.json, json({{"run", run}}).dump());
  fake_.open_gate();
  ASSERT_TRUE(eventually([&] { return log_.run_done(run); }));
  // The two in flight ended and count; the eight waiting were never asked.
  EXPECT_EQ(log_.results(run).size(), 2u);
  EXPECT_EQ(fake_.total_requests(), 2);
  // The run is over, so there is none left to name.
  EXPECT_EQ(test::call(*bridge_, "stop_measure").json, R"({"run":null})");
}

TEST_F(MeasureDeskTest, ALaterRunReplacesTheWaitingPartOfTheEarlierOne) {
  std::vector<std::string> held;
  for (int i = 0; i < 10; ++i) held.push_back("held-" + std::to_string(i));
  const std::uint64_t first = Measure({{"tags", held}, {"concurrency", 2}});
  ASSERT_TRUE(fake_.in_flight_reaches(2));
  // Sent while the first run still has two requests held. fast-a is given twice and must be
  // measured once.
  const std::uint64_t second = Measure({{"tags", {"fast-a", "fast-b", "fast-a"}}});
  EXPECT_NE(first, second);
  fake_.open_gate();
  ASSERT_TRUE(eventually([&] { return log_.run_done(first) && log_.run_done(second); }));
  // The first run keeps the results of its two held nodes under its own number, so the page cannot
  // take them for the second run's.
  std::map<std::string, json> earlier = log_.results(first);
  EXPECT_EQ(earlier.size(), 2u);
  for (const auto& [tag, result] : earlier) EXPECT_EQ(tag.substr(0, 5), "held-");
  std::map<std::string, json> later = log_.results(second);
  EXPECT_EQ(later.size(), 2u);
  EXPECT_EQ(later["fast-a"].at("delay_ms"), 7);
  // Two held nodes and two different fast ones; the eight that waited and the repeated fast-a add
  // nothing.
  EXPECT_EQ(fake_.total_requests(), 4);
}

TEST_F(MeasureDeskTest, RefusedArguments) {
  // Wrong tags come as none, a bare text and a number in the array. The timeouts lie on both sides
  // of 1 to 32767, and the address is refused for its http scheme.
  const std::pair<json, const char*> cases[] = {
      {json::object(), "missing required key `tags`"},
      {{{"tags", "fast-a"}}, "expected an array of texts"},
      {{{"tags", {1}}}, "expected an array of texts"},
      {{{"tags", {"a"}}, {"timeout_ms", 40000}}, "expected an integer from 1 to 32767"},
      {{{"tags", {"a"}}, {"timeout_ms", 0}}, "expected an integer from 1 to 32767"},
      {{{"tags", {"a"}}, {"concurrency", 0}}, "expected an integer of at least 1"},
      {{{"tags", {"a"}}, {"url", "http://example.test/"}}, "expected an https:// address"},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(args.dump());
    const test::Answer answer = test::call(*bridge_, "measure_nodes", args);
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find(error), std::string::npos) << answer.json;
  }
  // The arguments are checked before the controller is asked anything.
  EXPECT_EQ(fake_.total_requests(), 0);
}

}  // namespace
}  // namespace kestrava
