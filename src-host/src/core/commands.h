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

// How this process was started, as the start-up plan tells the page.
struct LaunchFacts {
  // By the log-in entry (kHiddenArgument): no window shown, and a connect at start waits for
  // the network.
  bool at_login = false;
};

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

// start_singbox and stop_singbox on the engine lane, set_system_proxy and set_settings on the
// proxy lane, status, get_settings, startup_plan, network_state, measure_nodes,
// traffic_totals, list_connections, close_connections, read_logs, set_log_level and
// stop_measure on none.
//   get_settings   {"start_at_login":..,"auto_connect":..}
//   set_settings   args {"settings":{"start_at_login"?:bool,"auto_connect"?:bool}}: the members
//                  given are changed, the log-in entry follows start_at_login first (its failure
//                  changes nothing); answers as get_settings
//   startup_plan   {"at_login":bool,"resume_node":<tag>|null}: the node to connect to at start,
//                  when auto_connect is on and the last run ended connected through it; told
//                  to the first call only, so that a reload of the page does not connect again
//   network_state  {"available":bool} (platform::network_available)
//   traffic_totals the speed and the totals (AppState::traffic; records.h: TrafficReport)
//   list_connections  the running engine's open connections (records.h: connections_reply);
//                  with no engine, an empty list and running false
//   read_logs      args {"after"?:<seq>}: the engine's log lines kept after that one, at the
//                  level chosen, and the host's own log (records.h: logs_reply)
//   set_log_level  args {"level":<text>}: the engine's log is read at that level from now on;
//                  answers {"level":..}
//   close_connections args {"id"?:<text>}: that connection, or all of them, closed by the
//                  running engine; answers {}; fails when no engine runs
//   measure_nodes  answers at once (MeasureDesk); its results follow as measure-results host
//                  events through AppState::host_event
CommandTable host_commands(LaunchFacts launch = {});

// The names of `table`'s entries, in its order.
std::vector<std::string> command_names(const CommandTable& table);

// The entry of `table` named `name`; null when there is none.
const Command* find_command(const CommandTable& table, std::string_view name);

}  // namespace kestrava
