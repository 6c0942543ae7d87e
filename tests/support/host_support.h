// Shared helpers of the host's tests: the test engine, process checks, an environment of
// private folders, and a synchronous way to call the bridge.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge.h"
#include "core/host_env.h"
#include "temp_dir.h"

namespace kestrava::test {

namespace fs = std::filesystem;

// What a command answered, in the bytes the page receives: the reply record's JSON, or
// the error text as a JSON string.
struct Answer {
  bool ok = false;
  std::string json;
};
Answer answer_of(const Result<Reply>& result);

// The bridge over `state` and `env`; fails the test when the bridge refuses the environment.
std::unique_ptr<CommandBridge> bridge_for(AppState& state, HostEnv env);

// Copies the test engine into `dir` under the platform's engine file name, with an
// optional behaviour ("version-fail", "version-hang", "run-exit"). Returns its path.
fs::path install_engine(const fs::path& dir, const std::string& mode = "");

// An environment whose executable folder is <root>/host, data root <root>/data, no
// fallback path, no searched folders, the real system proxy, and no wait for a listener.
HostEnv test_env(const fs::path& root);

// <data root>/<the program's identifier>
fs::path data_dir(const HostEnv& env);

// Pids that the test engine recorded for its "run" calls in `dir`.
std::vector<long> recorded_engine_pids(const fs::path& dir);
// The arguments the engine with `pid` recorded in `dir`.
std::vector<std::string> recorded_args(const fs::path& dir, long pid);

std::string read_file(const fs::path& file);
// An engine configuration the host wrote, less the controller it puts in every one
// (experimental.clash_api; experimental too when nothing else is left in it): what the page's
// document became.
std::string read_engine_config(const fs::path& file);
void write_file(const fs::path& file, const std::string& text);

// A loopback port that nothing listens on at the moment of asking.
int free_loopback_port();
// A configuration the host accepts whose one inbound listens on 127.0.0.1:`port`; the test
// engine in "run-listen" modes opens that port.
std::string listening_config(int port);

// Waits (up to a generous bound that only a fault reaches) until `check` holds.
bool eventually(const std::function<bool()>& check);

// Platform part.
bool process_running(long pid);  // exists and has not ended (not a zombie)
// Ended, and nothing of it is left for the host to collect: on POSIX not even a zombie (the
// reaper has collected it); Windows keeps no such state (a handle still held only keeps the
// exit code readable), so there it is the same as not running.
bool process_gone(long pid);
void prepare_test_process();  // isolates the desktop settings a test may change
// The log-in entry that runs the program's restore is there (the autostart file under the
// test's configuration folder; the current user's RunOnce value on Windows).
bool login_entry_present();
// The command the start-at-log-in entry runs, read as the test's own reader finds it: the Exec
// value of <XDG_CONFIG_HOME>/autostart/<identifier>.desktop, or the current user's Run value
// <identifier> on Windows; empty when there is none.
std::string start_at_login_command();

// Calls `command` and waits for its one answer.
Answer call(CommandBridge& bridge, const std::string& command,
            const nlohmann::json& args = nlohmann::json::object());

}  // namespace kestrava::test
