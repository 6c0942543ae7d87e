#include "core/lifecycle.h"

#include <utility>

namespace kestrava {

void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed) {
  state.on_change([&state, env = std::move(env), changed = std::move(changed)](StateChange change) {
    // The put-back reports kProxySwitched on this same thread, before the end is passed on.
    if (change == StateChange::kEngineEnded) (void)state.put_proxy_back(env.apply_system_proxy);
    if (changed) changed(change);
  });
}

Status shut_down_host(AppState& state, const HostEnv& env) {
  state.shut_down();
  return state.put_proxy_back(env.apply_system_proxy);
}

}  // namespace kestrava
