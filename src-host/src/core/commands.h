// The host's commands: the table that names each one, says which lane its calls wait in and
// holds its body, and the bodies' typed forms.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"
#include "core/records.h"

namespace kestrava {

Result<StatusReply> status(AppState& state);
Result<StatusReply> stop_singbox(AppState& state);
Result<StatusReply> start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req);
Result<StatusReply> set_system_proxy(AppState& state, const HostEnv& env, bool enable);

// Where a command's calls wait to run. The calls of one ordered lane run one at a time, in
// the order they were invoked, so that the last call's effect is the one that stays; `kNone`
// runs each call as soon as a worker is free, beside everything else.
enum class Lane { kEngine, kProxy, kNone };

// One entry of the table.
struct Command {
  // Matched exactly (case and underscores included).
  std::string name;
  Lane lane;
  // Decodes `args` itself, naming `name` in its refusals, and answers a JSON value.
  std::function<Result<Reply>(AppState& state, const HostEnv& env, std::string_view name,
                              const nlohmann::json& args)>
      body;
};
using CommandTable = std::vector<Command>;

// start_singbox and stop_singbox on the engine lane, set_system_proxy on the proxy lane,
// status, measure_nodes and stop_measure on none (MeasureDesk: measure_nodes answers at
// once and its results follow as measure-results host events through
// AppState::host_event).
CommandTable host_commands();

// The names of `table`'s entries, in its order.
std::vector<std::string> command_names(const CommandTable& table);

// The entry of `table` named `name`; null when there is none.
const Command* find_command(const CommandTable& table, std::string_view name);

}  // namespace kestrava
