// The one entry point through which the window shell reaches the host's commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/host_env.h"
#include "core/records.h"

namespace kestrava {

using Responder = std::function<void(Result<Reply>)>;

class CommandBridge {
 public:
  virtual ~CommandBridge() = default;

  // Called on the window's thread, never blocks. A name the command table does not hold is
  // answered at once (on the calling thread) with "command <name> not found" and runs no
  // host code. A known one becomes a task in its command's lane; `respond` is then called
  // exactly once, on a worker thread, and the caller marshals it back to its own thread.
  //
  // The calls of one lane take effect in the order they were invoked, so the last call
  // issued is the one whose effect stays; the lane is the command table's (start and stop on
  // the engine lane, the proxy switch on the proxy lane). A lane runs one call at a time, so
  // the two keep at most two of the pool's workers (three at least) busy. `status` is in no
  // lane and reads what the last start or stop recorded: it is answered while a start waits
  // for its engine probe or for its engine's listener.
  virtual void invoke(const std::string& command, const nlohmann::json& args,
                      Responder respond) = 0;
};

// The commands of `table` over `state` in `env`. Refused when `env` is incomplete or two
// entries share a name. `state` must outlive the bridge; destroying the bridge answers every
// call already handed over.
Result<std::unique_ptr<CommandBridge>> make_bridge(AppState& state, HostEnv env,
                                                   CommandTable table = host_commands());

}  // namespace kestrava
