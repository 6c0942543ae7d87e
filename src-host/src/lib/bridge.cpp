#include "bridge.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "app_state.h"
#include "command_args.h"
#include "commands.h"
#include "host_bridge.h"

namespace kestrava {

namespace {

using Body = CommandResult (*)(AppState&, const HostEnv&, const nlohmann::json&);

Answer to_answer(const CommandResult& result) {
  if (const auto* reply = std::get_if<StatusReply>(&result)) return Answer{true, to_json(*reply)};
  return Answer{false, error_to_json(std::get<std::string>(result))};
}

CommandResult run_start(AppState& state, const HostEnv& env, const nlohmann::json& args) {
  auto req = decode_start_req(args);
  if (auto* error = std::get_if<std::string>(&req)) return *error;
  return start_singbox(state, env, std::get<SingboxStartReq>(req));
}

CommandResult run_stop(AppState& state, const HostEnv&, const nlohmann::json&) {
  return stop_singbox(state);
}

CommandResult run_set_proxy(AppState& state, const HostEnv& env, const nlohmann::json& args) {
  auto enable = decode_enable(args);
  if (auto* error = std::get_if<std::string>(&enable)) return *error;
  return set_system_proxy(state, env, std::get<bool>(enable));
}

CommandResult run_status(AppState& state, const HostEnv&, const nlohmann::json&) {
  return status(state);
}

// Names are matched exactly, case and underscores included.
Body find_body(const std::string& command) {
  if (command == "start_singbox") return run_start;
  if (command == "stop_singbox") return run_stop;
  if (command == "set_system_proxy") return run_set_proxy;
  if (command == "status") return run_status;
  return nullptr;
}

class HostBridge final : public CommandBridge {
 public:
  HostBridge(AppState& state, HostEnv env)
      : state_(state),
        env_(std::move(env)),
        pool_(std::max(2u, std::thread::hardware_concurrency())) {}

  // Every call already handed over is answered before the pool goes; each is bounded
  // (the probe by its limit), so this cannot hang.
  ~HostBridge() override { pool_.join(); }

  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    Body body = find_body(command);
    if (body == nullptr) {
      respond(Answer{false, error_to_json(unknown_command_text(command))});
      return;
    }
    asio::post(pool_, [this, body, args, respond = std::move(respond)] {
      respond(run(body, args));
    });
  }

 private:
  Answer run(Body body, const nlohmann::json& args) {
    try {
      return to_answer(body(state_, env_, args));
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the caller still gets its one answer.
      return Answer{false, error_to_json(std::string("internal error: ") + e.what())};
    }
  }

  AppState& state_;
  const HostEnv env_;
  asio::thread_pool pool_;
};

}  // namespace

std::unique_ptr<CommandBridge> make_bridge(AppState& state, HostEnv env) {
  return std::make_unique<HostBridge>(state, std::move(env));
}

std::unique_ptr<CommandBridge> make_host_bridge(AppState& state) {
  return make_bridge(state, default_host_env());
}

}  // namespace kestrava
