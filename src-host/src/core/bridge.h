// The one entry point through which the window shell reaches the host's commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"
#include "core/records.h"

namespace kestrava {

using Responder = std::function<void(Result<StatusReply>)>;

class CommandBridge {
 public:
  virtual ~CommandBridge() = default;

  // Called on the window's thread, never blocks. An unknown command name is answered at
  // once (on the calling thread) with "command <name> not found" and runs no host code.
  // A known one becomes a task on the worker pool; `respond` is then called exactly once,
  // on a worker thread, and the caller marshals it back to its own thread.
  //
  // Commands that change something take effect in the order they were invoked: the engine
  // commands (start, stop) among themselves, the proxy switches among themselves, so the
  // last call issued is the one whose effect stays. `status` never waits behind them.
  virtual void invoke(const std::string& command, const nlohmann::json& args,
                      Responder respond) = 0;
};

// The four commands over `state` in `env`. Refused when `env` is incomplete. `state` must
// outlive the bridge; destroying the bridge answers every call already handed over.
Result<std::unique_ptr<CommandBridge>> make_bridge(AppState& state, HostEnv env);

}  // namespace kestrava
