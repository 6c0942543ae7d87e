#include "core/commands.h"

#include <memory>
#include <utility>

#include "core/engine_start.h"
#include "core/lifecycle.h"
#include "core/measure_desk.h"

namespace kestrava {

namespace {

using nlohmann::json;

// A table entry whose body takes its argument decoded: `decode` names the command in its
// refusals, and `run` answers with the status reply or an error.
template <typename Arg, typename Run>
Command entry(std::string name, Lane lane, Result<Arg> (*decode)(std::string_view, const json&),
              Run run) {
  return {std::move(name), lane,
          [decode, run](AppState& state, const HostEnv& env, std::string_view command,
                        const json& args) -> Result<Reply> {
            Result<Arg> arg = decode(command, args);
            if (!arg.ok()) return arg.status();
            Result<StatusReply> reply = run(state, env, *arg);
            if (!reply.ok()) return reply.status();
            return Reply(*reply);
          }};
}

// The argument of a command that takes none: whatever is sent is ignored.
struct NoArgs {};
Result<NoArgs> no_args(std::string_view, const json&) { return NoArgs{}; }

}  // namespace

Result<StatusReply> status(AppState& state) {
  bool running = state.engine_running();
  return StatusReply{running, state.proxy_enabled(), state.take_notice()};
}

Result<StatusReply> stop_singbox(AppState& state) {
  return StatusReply{false, state.stop_engine()};
}

Result<StatusReply> start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req) {
  if (Status s = start_engine(state, env, req.config_json); !s.ok()) return s;
  return StatusReply{true, state.proxy_enabled()};
}

Result<StatusReply> set_system_proxy(AppState& state, const HostEnv& env, bool enable) {
  if (Status s = noting_damaged_record(
          state, env, [&] { return state.switch_proxy(enable, env.switch_system_proxy); });
      !s.ok()) {
    return s;
  }
  return StatusReply{state.engine_running(), enable, state.take_notice()};
}

CommandTable host_commands() {
  // The table's measuring runs: they end when the table (the bridge that holds it) does.
  auto desk = std::make_shared<MeasureDesk>();
  return {
      entry("start_singbox", Lane::kEngine, decode_start_req,
            [](AppState& state, const HostEnv& env, const SingboxStartReq& req) {
              return start_singbox(state, env, req);
            }),
      entry("stop_singbox", Lane::kEngine, no_args,
            [](AppState& state, const HostEnv&, NoArgs) { return stop_singbox(state); }),
      entry("set_system_proxy", Lane::kProxy, decode_enable,
            [](AppState& state, const HostEnv& env, bool enable) {
              return set_system_proxy(state, env, enable);
            }),
      entry("status", Lane::kNone, no_args,
            [](AppState& state, const HostEnv&, NoArgs) { return status(state); }),
      {"measure_nodes", Lane::kNone,
       [desk](AppState& state, const HostEnv& env, std::string_view command,
              const json& args) -> Result<Reply> {
         Result<MeasureReq> req = decode_measure_req(command, args);
         if (!req.ok()) return req.status();
         return desk->measure(state, env, *req);
       }},
      {"stop_measure", Lane::kNone,
       [desk](AppState&, const HostEnv&, std::string_view, const json&) -> Result<Reply> {
         return desk->stop();
       }},
  };
}

std::vector<std::string> command_names(const CommandTable& table) {
  std::vector<std::string> names;
  for (const Command& command : table) names.push_back(command.name);
  return names;
}

const Command* find_command(const CommandTable& table, std::string_view name) {
  for (const Command& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

}  // namespace kestrava
