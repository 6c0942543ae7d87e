// The four host commands over the shared state. Each returns the reply or the error text.
#pragma once

#include "app_state.h"
#include "host_env.h"
#include "records.h"

namespace kestrava {

CommandResult status(AppState& state);
CommandResult stop_singbox(AppState& state);
CommandResult start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req);
CommandResult set_system_proxy(AppState& state, const HostEnv& env, bool enable);

}  // namespace kestrava
