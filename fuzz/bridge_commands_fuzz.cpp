// A command name and its arguments as the window shell hands them to the host: the first
// line of the input is the name, the rest the arguments' JSON text (kept as a JSON string
// when it is not JSON). They go through the real bridge, its table and decoders and the
// command bodies, over an environment whose engine lookup finds nothing (no process is
// ever started) and whose system proxy switch only records.
#include <cstdint>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bridge.h"
#include "core/commands.h"
#include "core/engine_logs.h"
#include "core/engine_start.h"
#include "fail.h"

namespace {

using namespace kestrava;
using nlohmann::json;

using kestrava::fuzz::fail;

struct ProxyRecorder {
  std::mutex mutex;
  std::vector<bool> applied;
};

struct Host {
  Host() {
    HostEnv env;
    env.exe_dir = std::nullopt;
    env.engine_name = "sing-box";
    env.search_dirs = [] { return std::vector<std::filesystem::path>{}; };
    env.local_data_root = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    env.switch_system_proxy = [this](bool enable) {
      std::lock_guard<std::mutex> lock(proxy.mutex);
      proxy.applied.push_back(enable);
      return Status::OK();
    };
    Result<std::unique_ptr<CommandBridge>> made = make_bridge(state, std::move(env));
    if (!made.ok()) fail(made.message());
    bridge = std::move(made).value();
  }

  const CommandTable commands = host_commands();
  ProxyRecorder proxy;
  AppState state;
  std::unique_ptr<CommandBridge> bridge;
};

// What the decoders accept, restated: the oracle for each command's answer.
bool valid_enable(const json& args) {
  return args.is_object() && args.contains("enable") && args["enable"].is_boolean();
}

bool valid_start(const json& args) {
  return args.is_object() && args.contains("req") && args["req"].is_object() &&
         args["req"].contains("config_json") && args["req"]["config_json"].is_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* host = new Host();  // lives for the whole run, as the program's bridge does
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string name = input.substr(0, newline);
  const std::string rest = newline == std::string::npos ? "" : input.substr(newline + 1);
  json args = rest.empty() ? json::object() : json::parse(rest, nullptr, false);
  if (args.is_discarded()) args = rest;

  host->proxy.applied.clear();
  const bool proxy_before = host->state.proxy_enabled();
  std::promise<Result<Reply>> answer;
  int answers = 0;
  host->bridge->invoke(name, args, [&](Result<Reply> result) {
    if (++answers == 1) answer.set_value(std::move(result));
  });
  const Result<Reply> result = answer.get_future().get();
  if (answers != 1) fail("answered " + std::to_string(answers) + " times");

  // Whatever the answer, the page can read it.
  const std::string page_json = result.ok() ? json_text(*result) : json_string(result.message());
  if (!json::accept(page_json)) fail("answer is not JSON: " + page_json);

  std::vector<bool> applied;
  {
    std::lock_guard<std::mutex> lock(host->proxy.mutex);
    applied = host->proxy.applied;
  }
  const bool proxy_after = host->state.proxy_enabled();
  if (find_command(host->commands, name) == nullptr) {
    if (result.ok() || result.message() != unknown_command_text(name))
      fail("unknown name answered");
    if (!applied.empty() || proxy_after != proxy_before) fail("unknown name had an effect");
  } else if (name == "set_system_proxy") {
    if (result.ok() != valid_enable(args)) fail("set_system_proxy decoded wrongly");
    if (result.ok()) {
      const bool enable = args["enable"].get<bool>();
      if (applied != std::vector<bool>{enable} || *result != Reply(StatusReply{false, enable}) ||
          proxy_after != enable) {
        fail("set_system_proxy did not apply exactly its value");
      }
    } else if (!applied.empty() || proxy_after != proxy_before) {
      fail("refused set_system_proxy had an effect");
    }
  } else {
    if (!applied.empty() || proxy_after != proxy_before) fail(name + " touched the proxy");
    if (host->state.engine_running()) fail(name + " recorded an engine");
    if (name == "start_singbox") {
      // Decoded arguments reach the lookup, which finds nothing.
      const std::string expected = valid_start(args) ? kEngineNotFound : "invalid args";
      if (result.ok() || !result.message().starts_with(expected))
        fail("start_singbox: " + result.message());
    } else if (name == "measure_nodes") {
      // No engine runs to measure through, and a private one has no data folder here.
      if (result.ok()) fail("measure_nodes started a run with nothing to measure through");
    } else if (name == "get_settings" || name == "set_settings") {
      // The settings live in the data folder, which this environment has none of: refused
      // before anything (the log-in entry included) is changed.
      if (result.ok()) fail(name + " answered without a data folder");
    } else if (name == "startup_plan") {
      if (!result.ok() || !result->is_object() || !(*result)["at_login"].is_boolean() ||
          !(*result)["resume_node"].is_null()) {
        fail("startup_plan answered wrongly");
      }
    } else if (name == "network_state") {
      if (!result.ok() || !result->is_object() || !(*result)["available"].is_boolean())
        fail("network_state answered wrongly");
    } else if (name == "traffic_totals") {
      // No engine ever runs here: nothing is read, and nothing was counted.
      Reply zero = Reply::object();
      zero["up"] = 0;
      zero["down"] = 0;
      if (!result.ok() || !(*result)["up"].is_null() || !(*result)["down"].is_null() ||
          (*result)["session"] != zero || (*result)["today"] != zero ||
          (*result)["month"] != zero) {
        fail("traffic_totals answered wrongly");
      }
    } else if (name == "list_connections") {
      if (!result.ok() || *result != connections_reply(nullptr))
        fail("list_connections answered wrongly without an engine");
    } else if (name == "close_connections") {
      // Without an engine nothing is closed: refused, for a bad id before that.
      if (result.ok()) fail("close_connections answered without an engine");
    } else if (name == "read_logs") {
      // Nothing was read, and there is no data folder for the host's own log.
      const bool valid =
          !args.is_object() || !args.contains("after") || args["after"].is_null() ||
          (args["after"].is_number_integer() && args["after"].get<std::int64_t>() >= 0);
      if (result.ok() != valid) fail("read_logs decoded wrongly");
      if (result.ok() && (!(*result)["engine"].empty() || !(*result)["host"].empty()))
        fail("read_logs answered lines from nowhere");
    } else if (name == "set_log_level") {
      const bool valid = args.is_object() && args.contains("level") && args["level"].is_string() &&
                         EngineLogs::valid_level(args["level"].get<std::string>());
      if (result.ok() != valid) fail("set_log_level decoded wrongly");
      if (valid && host->state.logs().level() != args["level"].get<std::string>())
        fail("set_log_level did not take its level");
    } else if (name == "stop_measure") {
      Reply none = Reply::object();
      none["run"] = nullptr;
      if (!result.ok() || *result != none) fail("stop_measure answered wrongly");
    } else if (!result.ok() || *result != Reply(StatusReply{false, proxy_after})) {
      fail(name + " answered wrongly");
    }
  }
  return 0;
}
