// The command bridge over a chosen environment (tests use their own engine and folders).
#pragma once

#include <memory>

#include "bridge.h"
#include "host_env.h"

namespace kestrava {

// Like make_host_bridge(), with `env` in place of this machine's defaults.
std::unique_ptr<CommandBridge> make_bridge(AppState& state, HostEnv env);

}  // namespace kestrava
