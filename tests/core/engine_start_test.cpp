#include <functional>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/engine_start.h"
#include "core/lifecycle.h"
#include "host_support.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrava {
namespace {

using test::eventually;
namespace fs = std::filesystem;

// Two configurations the host accepts and the test engine runs, told apart by their text.
constexpr const char* kOld = R"({"route":{"final":"old"}})";
constexpr const char* kNew = R"({"route":{"final":"new"}})";

// The reply by value: a pointer into the temporary result would outlive it.
std::optional<StatusReply> reply_of(const Result<StatusReply>& result) {
  return result.ok() ? std::optional<StatusReply>(*result) : std::nullopt;
}

std::string error_of(const Result<StatusReply>& result) {
  return result.ok() ? std::string("(no error)") : result.message();
}

long recorded_pid(AppState& state) { return state.engine_id().value_or(-1); }

testing::AssertionResult has_system_error_form(const std::string& text) {
  auto at = text.find(" (os error ");
  if (at != std::string::npos && at > 0 && text.back() == ')' &&
      text.find_first_not_of("0123456789", at + 11) == text.size() - 1) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "not a system error text: " << text;
}

class EngineStartTest : public testing::Test {
 protected:
  void TearDown() override { (void)stop_singbox(state_); }

  // Starts an engine from <tmp>/running/binaries writing kOld into the data folder.
  long StartFirstEngine() {
    HostEnv first = test::test_env(tmp_.path());
    first.exe_dir = tmp_.path() / "running";
    // Installed once: an engine killed a moment ago may still run from the file.
    if (!fs::exists(*first.exe_dir / "binaries" / first.engine_name))
      test::install_engine(*first.exe_dir / "binaries");
    EXPECT_TRUE(reply_of(start_singbox(state_, first, {kOld})));
    long pid = recorded_pid(state_);
    EXPECT_TRUE(eventually([&] { return test::process_running(pid); }));
    return pid;
  }

  test::TempDir tmp_;
  AppState state_;
};

struct LookupCase {
  const char* name;
  // Prepares the environment; returns the program expected to run, or nothing when the
  // engine must not be found.
  std::function<std::optional<fs::path>(const fs::path& root, HostEnv& env)> setup;
};

fs::path fallback_dir(const fs::path& root, const std::string& platform_tag = "test") {
  return root / "fallback" / ("sing-box-1.13.11-" + platform_tag);
}

// The path written with forward slashes, as the build writes the fallback path.
fs::path generic(const fs::path& path) { return fs::path(path.generic_u8string()); }

std::vector<fs::path> dirs(std::initializer_list<fs::path> list) { return list; }

const LookupCase kLookupCases[] = {
    {"binaries beside the executable",
     [](const fs::path&, HostEnv& env) -> std::optional<fs::path> {
       return test::install_engine(*env.exe_dir / "binaries");
     }},
    {"binaries before fallback and search",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       auto bundled = test::install_engine(*env.exe_dir / "binaries");
       env.fallback_engine =
           platform::path_to_utf8(generic(test::install_engine(fallback_dir(root))));
       auto searched = test::install_engine(root / "search");
       env.search_dirs = [searched] { return dirs({searched.parent_path()}); };
       return bundled;
     }},
    {"fallback path as written, before search",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       auto fallback = generic(test::install_engine(fallback_dir(root)));
       env.fallback_engine = platform::path_to_utf8(fallback);
       auto searched = test::install_engine(root / "search");
       env.search_dirs = [searched] { return dirs({searched.parent_path()}); };
       return fallback;
     }},
    {"no executable folder: candidate skipped",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       test::install_engine(*env.exe_dir / "binaries");
       env.exe_dir.reset();
       auto fallback = generic(test::install_engine(fallback_dir(root)));
       env.fallback_engine = platform::path_to_utf8(fallback);
       return fallback;
     }},
    {"bare name whose probe exits 0, first folder holding the file",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       env.fallback_engine = platform::path_to_utf8(generic(fallback_dir(root) / env.engine_name));
       fs::create_directories(root / "a" / env.engine_name);  // a folder, not the file
       auto found = test::install_engine(root / "b");
       test::install_engine(root / "c", "version-fail");
       env.search_dirs = [root] {
         return dirs({root / "empty", root / "a", root / "b", root / "c"});
       };
       return found;
     }},
    {"probe writing more than a pipe holds in one go: found",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       auto found = test::install_engine(root / "a", "version-big-write");
       env.search_dirs = [root] { return dirs({root / "a"}); };
       return found;
     }},
    {"probe exits non-zero: not found, later folders not tried",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       test::install_engine(root / "a", "version-fail");
       test::install_engine(root / "b");
       env.search_dirs = [root] { return dirs({root / "a", root / "b"}); };
       return std::nullopt;
     }},
    {"probe that never ends: killed at the limit, not found",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       test::install_engine(root / "a", "version-hang");
       env.search_dirs = [root] { return dirs({root / "a"}); };
       env.probe_limit = std::chrono::milliseconds(300);
       return std::nullopt;
     }},
    {"nothing anywhere",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       env.fallback_engine = platform::path_to_utf8(generic(fallback_dir(root) / env.engine_name));
       env.search_dirs = [root] { return dirs({root / "a"}); };
       return std::nullopt;
     }},
};

TEST_F(EngineStartTest, LookupOrder) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    long old_pid = StartFirstEngine();
    HostEnv env = test::test_env(tmp_.path());
    env.exe_dir = root.path() / "host";
    std::optional<fs::path> expected = c.setup(root.path(), env);
    fs::path config = data_folder::config_file(test::data_dir(env));

    Result<StatusReply> result = start_singbox(state_, env, {kNew});

    if (!expected) {
      EXPECT_EQ(error_of(result), kEngineNotFound);
      EXPECT_EQ(test::read_engine_config(config), kOld);
      EXPECT_EQ(recorded_pid(state_), old_pid);
      EXPECT_TRUE(test::process_running(old_pid));
    } else {
      ASSERT_TRUE(reply_of(result)) << error_of(result);
      EXPECT_EQ(test::read_engine_config(config), kNew);
      long pid = recorded_pid(state_);
      ASSERT_TRUE(
          eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 4; }));
      const std::vector<std::string> want = {platform::path_to_utf8(*expected), "run", "-c",
                                             platform::path_to_utf8(config)};
      EXPECT_EQ(test::recorded_args(config.parent_path(), pid), want);
      EXPECT_TRUE(eventually([&] { return test::process_gone(old_pid); })) << "old engine left";
    }
    (void)stop_singbox(state_);
  }
}

TEST_F(EngineStartTest, HungProbeIsKilledAndCollected) {
  HostEnv env = test::test_env(tmp_.path());
  fs::path hang = test::install_engine(tmp_.path() / "hang", "version-hang");
  env.search_dirs = [dir = hang.parent_path()] { return dirs({dir}); };
  // Long enough for the probe to get going even under an emulator, short for a test.
  env.probe_limit = std::chrono::milliseconds(5000);
  EXPECT_FALSE(find_engine(env).ok());
  std::vector<long> probes;
  for (const auto& entry : fs::directory_iterator(hang.parent_path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("version-")) probes.push_back(std::stol(name.substr(8)));
  }
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(test::process_gone(probes[0]));
}

TEST_F(EngineStartTest, StartReplacesTheEngineAndStopEndsIt) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  const auto first = reply_of(start_singbox(state_, env, {"{}"}));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->running);
  long first_pid = recorded_pid(state_);
  ASSERT_TRUE(reply_of(start_singbox(state_, env, {"{}"})));
  long second_pid = recorded_pid(state_);
  EXPECT_NE(first_pid, second_pid);
  EXPECT_TRUE(eventually([&] { return test::process_gone(first_pid); }));
  EXPECT_TRUE(eventually([&] { return test::process_running(second_pid); }));
  EXPECT_TRUE(status(state_)->running);

  const fs::path config = data_folder::config_file(test::data_dir(env));
  EXPECT_TRUE(fs::exists(config));
  state_.set_proxy_enabled(true);
  const auto stopped = reply_of(stop_singbox(state_));
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_TRUE(stopped->proxy_enabled);
  EXPECT_TRUE(eventually([&] { return test::process_gone(second_pid); }));
  // It holds every node's credentials: it goes with its engine.
  EXPECT_FALSE(fs::exists(config));
  const auto again = reply_of(stop_singbox(state_));
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->running);
  EXPECT_FALSE(status(state_)->running);
}

// An engine that ends later (killed from outside, crashed) is no longer reported running,
// and is collected.
TEST_F(EngineStartTest, EngineThatEndsLaterIsNoLongerReportedRunning) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  ASSERT_TRUE(reply_of(start_singbox(state_, env, {"{}"})));
  const long pid = recorded_pid(state_);
  EXPECT_TRUE(status(state_)->running);
  ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid)));
  EXPECT_TRUE(eventually([&] { return !status(state_)->running; }));
  EXPECT_TRUE(eventually([&] { return test::process_gone(pid); })) << "ended engine not collected";
  EXPECT_FALSE(stop_singbox(state_)->running);
}

// What a start answers when the engine does not come up: the exit is named, or the missing
// listener; nothing stays recorded or running. An engine that opens its listener starts.
TEST_F(EngineStartTest, StartWaitsForTheListenerOrTheEnginesEnd) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds limit;
    const char* error;  // empty: the start succeeds
  };
  const int port = test::free_loopback_port();
  const Case cases[] = {
      {"run-exit", std::chrono::milliseconds(10000),
       "sing-box ended during start-up (exit code 0)"},
      {"", std::chrono::milliseconds(300), "sing-box did not open 127.0.0.1:$PORT within 300 ms"},
      {"run-listen", std::chrono::milliseconds(10000), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir root;
    HostEnv env = test::test_env(root.path());
    test::install_engine(*env.exe_dir / "binaries", c.mode);
    env.listener_port = port;
    env.ready_limit = c.limit;
    Result<StatusReply> result = start_singbox(state_, env, {test::listening_config(port)});
    std::string want = c.error;
    if (auto at = want.find("$PORT"); at != std::string::npos)
      want.replace(at, 5, std::to_string(port));
    // The engine by the host's own record, written when it was started: one killed at the
    // limit may not yet have recorded itself, however long a slow (sanitizer) build needs.
    const auto host_record = nlohmann::json::parse(
        test::read_file(data_folder::engine_record_file(test::data_dir(env))));
    const std::vector<long> started{host_record.at("pid").get<long>()};
    if (std::string(c.mode) != "") {
      EXPECT_EQ(test::recorded_engine_pids(test::data_dir(env)), started);
    }
    if (want.empty()) {
      ASSERT_TRUE(result.ok()) << result.message();
      EXPECT_TRUE(status(state_)->running);
      EXPECT_TRUE(stop_singbox(state_).ok());
    } else {
      EXPECT_EQ(error_of(result), want);
      EXPECT_FALSE(status(state_)->running);
    }
    EXPECT_TRUE(eventually([&] { return test::process_gone(started[0]); }));
  }
}

// An engine that outlived the process that started it (the host was killed while connected)
// is replaced by the next start, as the host's own engine is; a process that only shares
// its name or its pid is left alone.
TEST_F(EngineStartTest, NextStartReplacesAnEngineLeftByAnEarlierProcess) {
  HostEnv env = test::test_env(tmp_.path());
  const fs::path engine = test::install_engine(*env.exe_dir / "binaries");
  long leftover = -1;
  {
    AppState earlier;  // the earlier process: its state is gone, its engine is not
    ASSERT_TRUE(start_singbox(earlier, env, {"{}"}).ok());
    leftover = earlier.engine_id().value_or(-1);
  }
  ASSERT_TRUE(test::process_running(leftover));
  // Same program, same arguments, but not started by the host.
  const fs::path config = data_folder::config_file(test::data_dir(env));
  Result<platform::ChildProcess> stranger =
      platform::spawn_quiet(engine, {"run", "-c", platform::path_to_utf8(config)});
  ASSERT_TRUE(stranger.ok());

  ASSERT_TRUE(start_singbox(state_, env, {"{}"}).ok());
  EXPECT_TRUE(eventually([&] { return test::process_gone(leftover); })) << "leftover engine runs";
  EXPECT_TRUE(test::process_running(stranger->id()));
  EXPECT_TRUE(test::process_running(recorded_pid(state_)));

  // A record whose pid now names another process (its start time differs), one for another
  // configuration, and damaged ones are not followed.
  const std::string config_text = platform::path_to_utf8(config);
  const platform::ProcessIdentity who = stranger->identity();
  const std::string records[] = {
      nlohmann::json{{"pid", who.pid}, {"start_time", who.start_time + 1}, {"config", config_text}}
          .dump(),
      nlohmann::json{
          {"pid", who.pid}, {"start_time", who.start_time}, {"config", "/elsewhere.json"}}
          .dump(),
      nlohmann::json{{"pid", std::to_string(who.pid)}, {"start_time", who.start_time}}.dump(),
      "[1,2]",
      "not json",
  };
  for (const std::string& record : records) {
    SCOPED_TRACE(record);
    test::write_file(data_folder::engine_record_file(test::data_dir(env)), record);
    AppState later;
    ASSERT_TRUE(start_singbox(later, env, {"{}"}).ok());
    EXPECT_TRUE(test::process_running(who.pid));
    EXPECT_TRUE(stop_singbox(later).ok());
  }
  stranger->terminate();
}

TEST_F(EngineStartTest, FailedCreationAfterStoppingTheOldEngineLeavesNothingRunning) {
  long old_pid = StartFirstEngine();
  HostEnv env = test::test_env(tmp_.path());
  fs::path folder = *env.exe_dir / "binaries" / env.engine_name;
  fs::create_directories(folder);  // found by its metadata, cannot run
  std::string error = error_of(start_singbox(state_, env, {kNew}));
  const std::string prefix = "failed to start sing-box (" + platform::path_to_utf8(folder) + "): ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(has_system_error_form(error.substr(prefix.size())));
  EXPECT_FALSE(status(state_)->running);
  EXPECT_TRUE(eventually([&] { return test::process_gone(old_pid); }));
  // The configuration of an engine that never ran goes with the failed start.
  EXPECT_FALSE(fs::exists(data_folder::config_file(test::data_dir(env))));
}

TEST_F(EngineStartTest, EveryStartRewritesTheWholeFile) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  const fs::path config = data_folder::config_file(test::data_dir(env));
  for (const std::string text :
       {"{\"route\":{\"final\":\"" + std::string(100000, 'x') + "\xe4\xb8\xad\"}}",
        std::string("{\"log\":{\"level\":\"info\"}}"), std::string("{}")}) {
    ASSERT_TRUE(reply_of(start_singbox(state_, env, {text})));
    EXPECT_EQ(test::read_engine_config(config), text);
  }
}

TEST_F(EngineStartTest, DataFolderFailures) {
  long old_pid = StartFirstEngine();
  HostEnv env = test::test_env(tmp_.path());
  env.exe_dir = tmp_.path() / "running";

  env.local_data_root = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(error_of(start_singbox(state_, env, {"{}"})), "unknown path");

  test::write_file(tmp_.path() / "plain-file", "");
  env.local_data_root = [root = tmp_.path() / "plain-file" / "below"] {
    return std::optional(root);
  };
  EXPECT_TRUE(has_system_error_form(error_of(start_singbox(state_, env, {"{}"}))));

  env.local_data_root = [root = tmp_.path() / "blocked"] { return std::optional(root); };
  fs::create_directories(data_folder::config_file(test::data_dir(env)));
  std::string error = error_of(start_singbox(state_, env, {"{}"}));
  EXPECT_EQ(error.substr(0, 19), "write config.json: ");
  EXPECT_TRUE(has_system_error_form(error.substr(19)));

  EXPECT_EQ(recorded_pid(state_), old_pid);
  EXPECT_TRUE(test::process_running(old_pid));
}

TEST_F(EngineStartTest, MissingDataFolderIsCreatedWithItsParents) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  env.local_data_root = [root = tmp_.path() / "with space" / "deep er"] {
    return std::optional(root);
  };
  ASSERT_TRUE(reply_of(start_singbox(state_, env, {"{}"})));
  fs::path config = data_folder::config_file(test::data_dir(env));
  EXPECT_EQ(test::read_engine_config(config), "{}");
  long pid = recorded_pid(state_);
  ASSERT_TRUE(
      eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 4; }));
  EXPECT_EQ(test::recorded_args(config.parent_path(), pid).back(), platform::path_to_utf8(config));
}

// A configuration that would open the machine to the network, download, or write outside
// the data folder is refused before anything is written or started: the running engine and
// its file stay as they were.
TEST_F(EngineStartTest, RefusedConfigurationLeavesNothingWrittenOrStarted) {
  const long old_pid = StartFirstEngine();
  HostEnv env = test::test_env(tmp_.path());
  env.exe_dir = tmp_.path() / "running";
  const fs::path data = test::data_dir(env);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"inbounds[0].listen",
       R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":2080}]})"},
      {"inbounds[0].listen", R"({"inbounds":[{"type":"mixed","listen":"::","listen_port":2080}]})"},
      {"experimental.clash_api.external_ui_download_url",
       R"({"experimental":{"clash_api":{"external_ui":"ui","external_ui_download_url":"https://example.test/ui.zip"}}})"},
      {"log.output", R"({"log":{"output":"/tmp/x"}})"},
      {"experimental.clash_api.external_controller",
       R"({"experimental":{"clash_api":{"external_controller":"0.0.0.0:9090"}}})"},
      {"inbounds[0].\"l\\u0130sten\"",
       R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","l\u0130sten":"::"}]})"},
      {"inbounds[0].set_system_proxy",
       R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","set_system_proxy":true}]})"},
      {"services[0]", R"({"services":[{"type":"ssm-api","listen":"127.0.0.1"}]})"},
      {"experimental.clash_api.external_ui",
       R"({"experimental":{"clash_api":{"external_ui":"$HOME"}}})"},
      {"log.output", R"({"log":{"output":"../proxy-before.txt"}})"},
  };
  ASSERT_TRUE(eventually([&] { return test::recorded_engine_pids(data).size() == 1; }));
  for (const auto& [field, config] : cases) {
    SCOPED_TRACE(config);
    const std::string error = error_of(start_singbox(state_, env, {config}));
    EXPECT_NE(error.find(field), std::string::npos) << error;
    EXPECT_EQ(test::read_engine_config(data_folder::config_file(data)), kOld);
    EXPECT_EQ(recorded_pid(state_), old_pid);
    EXPECT_EQ(test::recorded_engine_pids(data), std::vector<long>{old_pid});
  }
  EXPECT_TRUE(test::process_running(old_pid));
}

// The engine runs in a folder of its own, where the relative paths of its configuration land,
// and the text it reads is the document that was checked (no comment, no second spelling).
TEST_F(EngineStartTest, EngineRunsInItsOwnFolderWithTheCheckedDocument) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  const std::string text = "// nodes\r{\"route\":{\"final\":\"a\"},\"route\":{\"final\":\"b\"}}";
  ASSERT_TRUE(reply_of(start_singbox(state_, env, {text})));
  const long pid = recorded_pid(state_);
  const fs::path data = test::data_dir(env);
  const fs::path here = data_folder::engine_dir(data) / ("cwd-" + std::to_string(pid) + ".txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(here); }));
  EXPECT_FALSE(fs::exists(data / ("cwd-" + std::to_string(pid) + ".txt")));
  EXPECT_EQ(test::read_engine_config(data_folder::config_file(data)), R"({"route":{"final":"b"}})");
  EXPECT_EQ(state_.engine_node(), "b");
}

// At start-up the configuration an earlier process left goes, unless its engine still runs.
TEST_F(EngineStartTest, StaleConfigurationIsRemovedAtStartUp) {
  HostEnv env = test::test_env(tmp_.path());
  env.switch_system_proxy = [](bool) { return Status::OK(); };
  test::install_engine(*env.exe_dir / "binaries");
  const fs::path config = data_folder::config_file(test::data_dir(env));
  {
    AppState earlier;
    ASSERT_TRUE(start_singbox(earlier, env, {"{}"}).ok());
    {
      AppState later;
      (void)start_up(later, env);
      EXPECT_TRUE(fs::exists(config)) << "removed while its engine runs";
      EXPECT_TRUE(later.engine_running()) << "the earlier engine is taken over";
    }
    // The earlier process ends without stopping its engine, which is then killed.
    const long pid = earlier.engine_id().value();
    ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(pid)));
    ASSERT_TRUE(eventually([&] { return !test::process_running(pid); }));
  }
  AppState next;
  (void)start_up(next, env);
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(fs::exists(data_folder::engine_record_file(config.parent_path())));
}

}  // namespace
}  // namespace kestrava
