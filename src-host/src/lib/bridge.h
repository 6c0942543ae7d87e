// The one entry point through which the window shell reaches the host's commands.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace kestrava {

struct AppState;

// What a command call answers: on success the reply record as compact JSON text;
// on failure the error text encoded as a JSON string (e.g. "\"unknown path\"").
struct Answer {
  bool ok = false;
  std::string json;
};

using Responder = std::function<void(Answer)>;

class CommandBridge {
 public:
  virtual ~CommandBridge() = default;

  // Called on the main thread, never blocks. An unknown command name is answered at
  // once (on the calling thread) with a generic "not found" error and runs no host code.
  // A known one becomes a task on the worker pool; `respond` is then called exactly once,
  // on a worker thread, and the caller marshals it back to its own thread.
  virtual void invoke(const std::string& command, const nlohmann::json& args,
                      Responder respond) = 0;
};

// The four commands over `state`, with this host's engine lookup, data folder and
// system proxy. `state` must outlive the bridge.
std::unique_ptr<CommandBridge> make_host_bridge(AppState& state);

}  // namespace kestrava
