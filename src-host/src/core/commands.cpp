#include "core/commands.h"

#include "core/engine_supervisor.h"

namespace kestrava {

namespace {

Result<StatusReply> run_start(AppState& state, const HostEnv& env, const nlohmann::json& args) {
  Result<SingboxStartReq> req = decode_start_req(args);
  if (!req.ok()) return req.status();
  return start_singbox(state, env, *req);
}

Result<StatusReply> run_stop(AppState& state, const HostEnv&, const nlohmann::json&) {
  return stop_singbox(state);
}

Result<StatusReply> run_set_proxy(AppState& state, const HostEnv& env, const nlohmann::json& args) {
  Result<bool> enable = decode_enable(args);
  if (!enable.ok()) return enable.status();
  return set_system_proxy(state, env, *enable);
}

Result<StatusReply> run_status(AppState& state, const HostEnv&, const nlohmann::json&) {
  return status(state);
}

}  // namespace

Result<StatusReply> status(AppState& state) {
  bool running = state.engine_running();
  return StatusReply{running, state.proxy_enabled()};
}

Result<StatusReply> stop_singbox(AppState& state) {
  return StatusReply{false, stop_engine(state)};
}

Result<StatusReply> start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req) {
  if (Status s = start_engine(state, env, req.config_json); !s.ok()) return s;
  return StatusReply{true, state.proxy_enabled()};
}

Result<StatusReply> set_system_proxy(AppState& state, const HostEnv& env, bool enable) {
  if (Status s = env.apply_system_proxy(enable); !s.ok()) return s;
  state.set_proxy_enabled(enable);
  return StatusReply{state.engine_running(), enable};
}

Command find_command(const std::string& name) {
  if (name == "start_singbox") return run_start;
  if (name == "stop_singbox") return run_stop;
  if (name == "set_system_proxy") return run_set_proxy;
  if (name == "status") return run_status;
  return nullptr;
}

}  // namespace kestrava
