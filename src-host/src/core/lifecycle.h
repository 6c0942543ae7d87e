// What the host does besides answering the page: it watches the engine it runs, and it quits.
#pragma once

#include <functional>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"

namespace kestrava {

// From now on `changed` hears every change of `state` (AppState::on_change: any thread, no
// lock held). When the engine ends by itself, the system proxy, if the switch had it on, is
// first put back as switching off puts it back (env.apply_system_proxy), so that it never
// points at a listener that is gone; `changed` hears kEngineEnded after that, and
// kProxySwitched before it when the proxy was put back.
void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed);

// The quit's clean-up, on any thread: no later start or switching on takes effect, the engine
// this process runs is stopped, and the system proxy, if the switch had it on, is put back as
// switching off does. Fails with the switch's error; the engine is stopped all the same.
Status shut_down_host(AppState& state, const HostEnv& env);

}  // namespace kestrava
