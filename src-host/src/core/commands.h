// The four host commands over the shared state, and the table that names them.
#pragma once

#include <string>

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

// A command body that decodes its own arguments.
using Command = Result<StatusReply> (*)(AppState&, const HostEnv&, const nlohmann::json& args);

// The body named `name`, matched exactly (case and underscores included); null for any
// other name.
Command find_command(const std::string& name);

}  // namespace kestrava
