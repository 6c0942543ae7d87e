#include "core/commands.h"

#include "core/engine_supervisor.h"

namespace kestrava {

namespace {

Result<Reply> reply_of(const Result<StatusReply>& result) {
  if (!result.ok()) return result.status();
  return Reply(*result);
}

}  // namespace

Result<StatusReply> status(AppState& state) {
  bool running = state.engine_running();
  return StatusReply{running, state.proxy_enabled()};
}

Result<StatusReply> stop_singbox(AppState& state) {
  return StatusReply{false, state.stop_engine()};
}

Result<StatusReply> start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req) {
  if (Status s = start_engine(state, env, req.config_json); !s.ok()) return s;
  return StatusReply{true, state.proxy_enabled()};
}

Result<StatusReply> set_system_proxy(AppState& state, const HostEnv& env, bool enable) {
  if (Status s = state.switch_proxy(enable, env.apply_system_proxy); !s.ok()) return s;
  return StatusReply{state.engine_running(), enable};
}

CommandTable host_commands() {
  using nlohmann::json;
  return {
      {"start_singbox", Lane::kEngine,
       [](AppState& state, const HostEnv& env, std::string_view name,
          const json& args) -> Result<Reply> {
         Result<SingboxStartReq> req = decode_start_req(name, args);
         if (!req.ok()) return req.status();
         return reply_of(start_singbox(state, env, *req));
       }},
      {"stop_singbox", Lane::kEngine,
       [](AppState& state, const HostEnv&, std::string_view, const json&) {
         return reply_of(stop_singbox(state));
       }},
      {"set_system_proxy", Lane::kProxy,
       [](AppState& state, const HostEnv& env, std::string_view name,
          const json& args) -> Result<Reply> {
         Result<bool> enable = decode_enable(name, args);
         if (!enable.ok()) return enable.status();
         return reply_of(set_system_proxy(state, env, *enable));
       }},
      {"status", Lane::kNone,
       [](AppState& state, const HostEnv&, std::string_view, const json&) {
         return reply_of(status(state));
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
