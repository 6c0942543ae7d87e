#include "core/bridge.h"

#include <algorithm>
#include <exception>
#include <thread>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include "core/commands.h"

namespace kestrava {

namespace {

// Two strands and status beside them: at most one worker waits in an engine command (a
// probe may take seconds) and one in a proxy switch, so a third always answers status.
constexpr unsigned kMinWorkers = 3;

class HostBridge final : public CommandBridge {
 public:
  HostBridge(AppState& state, HostEnv env)
      : state_(state),
        env_(std::move(env)),
        pool_(std::max(kMinWorkers, std::thread::hardware_concurrency())),
        engine_strand_(asio::make_strand(pool_)),
        proxy_strand_(asio::make_strand(pool_)) {}

  // Every call already handed over is answered before the pool goes; each is bounded
  // (the probe by its limit), so this cannot hang.
  ~HostBridge() override { pool_.join(); }

  void invoke(const std::string& command, const nlohmann::json& args, Responder respond) override {
    Command body = find_command(command);
    if (body == nullptr) {
      respond(Status::Error(unknown_command_text(command)));
      return;
    }
    auto task = [this, body, args, respond = std::move(respond)] { respond(run(body, args)); };
    if (command == "start_singbox" || command == "stop_singbox") {
      asio::post(engine_strand_, std::move(task));
    } else if (command == "set_system_proxy") {
      asio::post(proxy_strand_, std::move(task));
    } else {
      asio::post(pool_, std::move(task));
    }
  }

 private:
  Result<StatusReply> run(Command body, const nlohmann::json& args) {
    try {
      return body(state_, env_, args);
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the caller still gets its one answer.
      return Status::Error(std::string("internal error: ") + e.what());
    }
  }

  AppState& state_;
  const HostEnv env_;
  asio::thread_pool pool_;
  asio::strand<asio::thread_pool::executor_type> engine_strand_;
  asio::strand<asio::thread_pool::executor_type> proxy_strand_;
};

}  // namespace

Result<std::unique_ptr<CommandBridge>> make_bridge(AppState& state, HostEnv env) {
  if (Status s = env.check(); !s.ok()) return s;
  return std::unique_ptr<CommandBridge>(std::make_unique<HostBridge>(state, std::move(env)));
}

}  // namespace kestrava
