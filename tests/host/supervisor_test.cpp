/*
 * Runs real processes of a test engine in temporary folders to check how starting, replacing and
 * stopping it behave. A start looks the engine up, writes config.json, stops the recorded engine
 * and then creates the new process, and the tests pin what is left when one of these steps fails:
 * a failed lookup or write leaves the old engine running, a failed creation leaves none. The
 * fixture's state holds the recorded child between calls. Processes start and end in their own
 * time, so most checks on them poll with eventually.
 */
#include <functional>

#include <gtest/gtest.h>

#include "app_state.h"
#include "commands.h"
#include "engine_lookup.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "support.h"

namespace kestrava {
namespace {

using test::eventually;
namespace fs = std::filesystem;

const StatusReply* reply_of(const CommandResult& result) { return std::get_if<StatusReply>(&result); }

// The text for a success matches no expected message, so a start that should have failed shows up
// clearly in the comparison.
std::string error_of(const CommandResult& result) {
  const auto* error = std::get_if<std::string>(&result);
  return error ? *error : std::string("(no error)");
}

// Gives -1 when no child is recorded. An id here does not prove that the process is still alive.
long recorded_pid(AppState& state) { return state.child ? state.child->id() : -1; }

// Accepts a non-empty message followed by " (os error N)" at the very end. That marker is 11
// characters long, so in "x (os error 2)" it is found at 1, the digits begin at 12, and the first
// character that is no digit must be the closing bracket at 13, the last one.
testing::AssertionResult has_system_error_form(const std::string& text) {
  auto at = text.find(" (os error ");
  if (at != std::string::npos && at > 0 && text.back() == ')' &&
      text.find_first_not_of("0123456789", at + 11) == text.size() - 1) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "not a system error text: " << text;
}

class SupervisorTest : public testing::Test {
 protected:
  // Runs even when an ASSERT has left the test early, and before the temporary folder is
  // destroyed, so no recorded engine outlives its test.
  void TearDown() override { stop_singbox(state_); }

  // Starts an engine from <tmp>/running/binaries writing "old" into the data folder.
  long StartFirstEngine() {
    HostEnv first = test::test_env(tmp_.path());
    // This engine lives in a folder of its own, so a later lookup does not find it unless the test
    // points exe_dir there. The data folder is the one the tests use, which is why they can look
    // for "old" in it.
    first.exe_dir = tmp_.path() / "running";
    test::install_engine(*first.exe_dir / "binaries");
    // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
    EXPECT_NE(reply_of(start_singbox(state_, first, {"old"})), nullptr);
    long pid = recorded_pid(state_);
    // Waits until the process is really up, so that a later check that it still runs, or is gone,
    // means something.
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

// Lets the lambdas return a braced list, from which a lambda's return type cannot be deduced.
std::vector<fs::path> dirs(std::initializer_list<fs::path> list) { return list; }

const LookupCase kLookupCases[] = {
    {"binaries beside the executable",
     [](const fs::path&, HostEnv& env) -> std::optional<fs::path> {
       return test::install_engine(*env.exe_dir / "binaries");
     }},
    {"binaries before fallback and search",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // All three places hold a working engine here, so only the order of the lookup decides.
       auto bundled = test::install_engine(*env.exe_dir / "binaries");
       env.fallback_engine = platform::path_to_utf8(generic(test::install_engine(fallback_dir(root))));
       auto searched = test::install_engine(root / "search");
       // Captured by value, because the function is called after this setup has returned.
       env.search_dirs = [searched] { return dirs({searched.parent_path()}); };
       return bundled;
     }},
    {"fallback path as written, before search",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // Expected back with forward slashes: the fallback must be started as it was written, not
       // in a normalized form.
       auto fallback = generic(test::install_engine(fallback_dir(root)));
       env.fallback_engine = platform::path_to_utf8(fallback);
       auto searched = test::install_engine(root / "search");
       env.search_dirs = [searched] { return dirs({searched.parent_path()}); };
       return fallback;
     }},
    {"no executable folder: candidate skipped",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // A working engine is installed there before the folder is forgotten, so the fallback can
       // win only if that candidate is skipped.
       test::install_engine(*env.exe_dir / "binaries");
       env.exe_dir.reset();
       auto fallback = generic(test::install_engine(fallback_dir(root)));
       env.fallback_engine = platform::path_to_utf8(fallback);
       return fallback;
     }},
    {"bare name whose probe exits 0, first folder holding the file",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // Names a file that is never created, so the lookup has to move on to the search folders.
       env.fallback_engine = platform::path_to_utf8(generic(fallback_dir(root) / env.engine_name));
       fs::create_directories(root / "a" / env.engine_name);  // a folder, not the file
       auto found = test::install_engine(root / "b");
       test::install_engine(root / "c", "version-fail");
       // The first folder does not exist and the second holds only a folder of that name, so both
       // are passed over. The third has the file and its probe succeeds, so the failing engine in
       // the last one has no effect.
       env.search_dirs = [root] { return dirs({root / "empty", root / "a", root / "b", root / "c"}); };
       return found;
     }},
    {"probe exits non-zero: not found, later folders not tried",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // The first folder holding the file settles the matter: its failing probe ends the lookup
       // although the next folder has a working engine.
       test::install_engine(root / "a", "version-fail");
       test::install_engine(root / "b");
       env.search_dirs = [root] { return dirs({root / "a", root / "b"}); };
       return std::nullopt;
     }},
    {"probe that never ends: killed at the limit, not found",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       test::install_engine(root / "a", "version-hang");
       env.search_dirs = [root] { return dirs({root / "a"}); };
       // A short limit, since this case always waits for it to run out.
       env.probe_limit = std::chrono::milliseconds(300);
       return std::nullopt;
     }},
    {"nothing anywhere",
     [](const fs::path& root, HostEnv& env) -> std::optional<fs::path> {
       // The fallback file is missing and the only search folder is never created.
       env.fallback_engine = platform::path_to_utf8(generic(fallback_dir(root) / env.engine_name));
       env.search_dirs = [root] { return dirs({root / "a"}); };
       return std::nullopt;
     }},
};

TEST_F(SupervisorTest, LookupOrder) {
  for (const LookupCase& c : kLookupCases) {
    SCOPED_TRACE(c.name);
    test::TempDir root;
    // Each case begins with a fresh engine and "old" in the config, so what an earlier case wrote
    // cannot pass for this one's result. The engines to be found go into a new root for the same
    // reason.
    long old_pid = StartFirstEngine();
    HostEnv env = test::test_env(tmp_.path());
    env.exe_dir = root.path() / "host";
    std::optional<fs::path> expected = c.setup(root.path(), env);
    fs::path config = test::data_dir(env) / "config.json";

    CommandResult result = start_singbox(state_, env, {"new"});

    // When nothing is found, the start must give up before it touches anything: same config, same
    // recorded process, still running.
    if (!expected) {
      EXPECT_EQ(error_of(result), kEngineNotFound);
      EXPECT_EQ(test::read_file(config), "old");
      EXPECT_EQ(recorded_pid(state_), old_pid);
      EXPECT_TRUE(test::process_running(old_pid));
    } else {
      ASSERT_NE(reply_of(result), nullptr) << error_of(result);
      EXPECT_EQ(test::read_file(config), "new");
      long pid = recorded_pid(state_);
      // The running engine records its arguments itself, so the test waits for all four, the
      // program name included, before comparing them.
      ASSERT_TRUE(eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 4; }));
      const std::vector<std::string> want = {platform::path_to_utf8(*expected), "run", "-c",
                                             platform::path_to_utf8(config)};
      EXPECT_EQ(test::recorded_args(config.parent_path(), pid), want);
      EXPECT_TRUE(eventually([&] { return test::process_gone(old_pid); })) << "old engine left";
    }
    stop_singbox(state_);
  }
}

TEST_F(SupervisorTest, HungProbeIsKilledAndCollected) {
  HostEnv env = test::test_env(tmp_.path());
  fs::path hang = test::install_engine(tmp_.path() / "hang", "version-hang");
  env.search_dirs = [dir = hang.parent_path()] { return dirs({dir}); };
  // Long enough for the probe to get going even under an emulator, short for a test.
  env.probe_limit = std::chrono::milliseconds(5000);
  // The process is checked below without polling, so the probe must already be killed and
  // collected when this call returns.
  EXPECT_FALSE(find_engine(env).has_value());
  std::vector<long> probes;
  for (const auto& entry : fs::directory_iterator(hang.parent_path())) {
    std::string name = entry.path().filename().string();
    // The probe leaves a file named after its process id; 8 is the length of "version-".
    if (name.starts_with("version-")) probes.push_back(std::stol(name.substr(8)));
  }
  // Proves that a probe did start. Without one, there would be no process whose end could be
  // checked.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_TRUE(test::process_gone(probes[0]));
}

TEST_F(SupervisorTest, StartReplacesTheEngineAndStopEndsIt) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  const auto* first = reply_of(start_singbox(state_, env, {"{}"}));
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->running);
  long first_pid = recorded_pid(state_);
  ASSERT_NE(reply_of(start_singbox(state_, env, {"{}"})), nullptr);
  long second_pid = recorded_pid(state_);
  // The second start is made while the first engine is recorded, so a new id shows that it was
  // replaced and not kept.
  EXPECT_NE(first_pid, second_pid);
  EXPECT_TRUE(eventually([&] { return test::process_gone(first_pid); }));
  EXPECT_TRUE(eventually([&] { return test::process_running(second_pid); }));
  EXPECT_TRUE(std::get<StatusReply>(status(state_)).running);

  {
    // The flag is set directly, without touching any system proxy, and under the lock that goes
    // with it.
    std::lock_guard<std::mutex> guard(state_.proxy_lock);
    state_.proxy_enabled = true;
  }
  const auto* stopped = reply_of(stop_singbox(state_));
  ASSERT_NE(stopped, nullptr);
  EXPECT_FALSE(stopped->running);
  EXPECT_TRUE(stopped->proxy_enabled);
  EXPECT_TRUE(eventually([&] { return test::process_gone(second_pid); }));
  const auto* again = reply_of(stop_singbox(state_));
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->running);
  EXPECT_FALSE(std::get<StatusReply>(status(state_)).running);
}

TEST_F(SupervisorTest, EngineThatEndsByItselfStaysRecordedAndIsCollected) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries", "run-exit");
  ASSERT_NE(reply_of(start_singbox(state_, env, {"{}"})), nullptr);
  long pid = recorded_pid(state_);
  EXPECT_TRUE(eventually([&] { return test::process_gone(pid); })) << "exited engine not collected";
  // Running means that a child is recorded, not that its process lives. An engine that ends by
  // itself is collected without a stop, yet it still counts as running.
  EXPECT_TRUE(std::get<StatusReply>(status(state_)).running);
}

TEST_F(SupervisorTest, FailedCreationAfterStoppingTheOldEngineLeavesNothingRunning) {
  long old_pid = StartFirstEngine();
  HostEnv env = test::test_env(tmp_.path());
  // A folder with the engine's name satisfies the lookup, so the start gets as far as creating the
  // process and fails only there. By then the config is rewritten and the old engine stopped, as
  // the checks below show.
  fs::path folder = *env.exe_dir / "binaries" / env.engine_name;
  fs::create_directories(folder);  // found by its metadata, cannot run
  std::string error = error_of(start_singbox(state_, env, {"new"}));
  const std::string prefix = "failed to start sing-box (" + platform::path_to_utf8(folder) + "): ";
  EXPECT_EQ(error.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(has_system_error_form(error.substr(prefix.size())));
  EXPECT_FALSE(std::get<StatusReply>(status(state_)).running);
  EXPECT_TRUE(eventually([&] { return test::process_gone(old_pid); }));
  EXPECT_EQ(test::read_file(test::data_dir(env) / "config.json"), "new");
}

TEST_F(SupervisorTest, EveryStartRewritesTheWholeFile) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  const fs::path config = test::data_dir(env) / "config.json";
  // The texts shrink from 100003 bytes to 7 to none, so a write that did not cut the file would
  // leave a tail of the earlier text. The three bytes at the end of the first are one UTF-8
  // character, which must come through unchanged.
  for (const std::string text : {std::string(100000, 'x') + "\xe4\xb8\xad", std::string("{\"a\":1}"),
                                 std::string()}) {
    ASSERT_NE(reply_of(start_singbox(state_, env, {text})), nullptr);
    EXPECT_EQ(test::read_file(config), text);
  }
}

TEST_F(SupervisorTest, DataFolderFailures) {
  long old_pid = StartFirstEngine();
  HostEnv env = test::test_env(tmp_.path());
  // Points at the folder of the running engine, so the lookup succeeds and each failure below
  // comes from the data folder.
  env.exe_dir = tmp_.path() / "running";

  env.local_data_root = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(error_of(start_singbox(state_, env, {"x"})), "unknown path");

  test::write_file(tmp_.path() / "plain-file", "");
  // No folder can be created beneath a regular file, so this fails before any config is written.
  env.local_data_root = [root = tmp_.path() / "plain-file" / "below"] { return std::optional(root); };
  EXPECT_TRUE(has_system_error_form(error_of(start_singbox(state_, env, {"x"}))));

  env.local_data_root = [root = tmp_.path() / "blocked"] { return std::optional(root); };
  // A folder stands where the file should go: the data folder is fine, but opening the config for
  // writing fails. The prefix checked below is 19 characters long.
  fs::create_directories(test::data_dir(env) / "config.json");
  std::string error = error_of(start_singbox(state_, env, {"x"}));
  EXPECT_EQ(error.substr(0, 19), "write config.json: ");
  EXPECT_TRUE(has_system_error_form(error.substr(19)));

  // After all three failures the first engine is still the recorded one, since it is not stopped
  // until the config has been written.
  EXPECT_EQ(recorded_pid(state_), old_pid);
  EXPECT_TRUE(test::process_running(old_pid));
}

TEST_F(SupervisorTest, MissingDataFolderIsCreatedWithItsParents) {
  HostEnv env = test::test_env(tmp_.path());
  test::install_engine(*env.exe_dir / "binaries");
  // Neither level exists yet. The spaces also check that the config path reaches the engine as one
  // argument: split up, it would give more than four.
  env.local_data_root = [root = tmp_.path() / "with space" / "deep er"] { return std::optional(root); };
  ASSERT_NE(reply_of(start_singbox(state_, env, {"{}"})), nullptr);
  fs::path config = test::data_dir(env) / "config.json";
  EXPECT_EQ(test::read_file(config), "{}");
  long pid = recorded_pid(state_);
  ASSERT_TRUE(eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 4; }));
  EXPECT_EQ(test::recorded_args(config.parent_path(), pid).back(), platform::path_to_utf8(config));
}

TEST_F(SupervisorTest, ArgumentsReachTheEngineUnchanged) {
  fs::path engine = test::install_engine(tmp_.path() / "dir with space");
  fs::path config = tmp_.path() / "cfg dir" / "config.json";
  // The engine is started directly here, so nothing else creates the folder in which its arguments
  // are recorded.
  fs::create_directories(config.parent_path());
  // Quotes, trailing backslashes, backslashes before a quote, an empty argument and a tab are what
  // a command line built as one string can lose or split.
  const std::vector<std::string> args = {"run", "-c", platform::path_to_utf8(config),
                                         "say \"hi\"", "end\\", "two\\\\\"q", "", "tab\tin"};
  auto started = platform::spawn_quiet(engine, args);
  ASSERT_TRUE(std::holds_alternative<platform::ChildProcess>(started));
  auto child = std::move(std::get<platform::ChildProcess>(started));
  long pid = child.id();
  // Nine is the program name and the eight arguments; the empty one counts too.
  ASSERT_TRUE(eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 9; }));
  std::vector<std::string> want = {platform::path_to_utf8(engine)};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(test::recorded_args(config.parent_path(), pid), want);
  // This child is never recorded in the fixture's state, so TearDown would not stop it.
  std::move(child).terminate();
  EXPECT_TRUE(eventually([&] { return test::process_gone(pid); }));
}

}  // namespace
}  // namespace kestrava
