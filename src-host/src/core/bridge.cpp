#include "core/bridge.h"

#include <algorithm>
#include <exception>
#include <set>
#include <thread>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

namespace kestrava {

namespace {

// One worker per ordered lane and one beside them: at most one worker waits in an engine
// command (a probe may take seconds) and one in a proxy switch, so a third always answers
// status.
constexpr unsigned kMinWorkers = 3;

class HostBridge final : public CommandBridge {
 public:
  HostBridge(AppState& state, HostEnv env, CommandTable table)
      : state_(state),
        env_(std::move(env)),
        table_(std::move(table)),
        pool_(std::max(kMinWorkers, std::thread::hardware_concurrency())),
        engine_lane_(asio::make_strand(pool_)),
        proxy_lane_(asio::make_strand(pool_)) {}

  // Every call already handed over is answered before the pool goes; each is bounded
  // (the probe by its limit), so this cannot hang.
  ~HostBridge() override { pool_.join(); }

  void invoke(const std::string& name, const nlohmann::json& args, Responder respond) override {
    const Command* command = find_command(table_, name);
    if (command == nullptr) {
      respond(Status::Error(unknown_command_text(name)));
      return;
    }
    auto task = [this, command, args, respond = std::move(respond)] {
      respond(run(*command, args));
    };
    switch (command->lane) {
      case Lane::kEngine:
        asio::post(engine_lane_, std::move(task));
        break;
      case Lane::kProxy:
        asio::post(proxy_lane_, std::move(task));
        break;
      case Lane::kNone:
        asio::post(pool_, std::move(task));
        break;
    }
  }

 private:
  Result<Reply> run(const Command& command, const nlohmann::json& args) {
    try {
      return command.body(state_, env_, command.name, args);
    } catch (const std::exception& e) {
      // Only resource exhaustion gets here; the caller still gets its one answer.
      return Status::Error(std::string("internal error: ") + e.what());
    }
  }

  AppState& state_;
  const HostEnv env_;
  // Never changed once made: tasks hold pointers into it.
  const CommandTable table_;
  asio::thread_pool pool_;
  asio::strand<asio::thread_pool::executor_type> engine_lane_;
  asio::strand<asio::thread_pool::executor_type> proxy_lane_;
};

}  // namespace

Result<std::unique_ptr<CommandBridge>> make_bridge(AppState& state, HostEnv env,
                                                   CommandTable table) {
  if (Status s = env.check(); !s.ok()) return s;
  std::set<std::string> names;
  for (const Command& command : table) {
    if (!names.insert(command.name).second) {
      return Status::Error("command table: " + command.name + " is listed twice");
    }
  }
  return std::unique_ptr<CommandBridge>(
      std::make_unique<HostBridge>(state, std::move(env), std::move(table)));
}

}  // namespace kestrava
