#include "core/lifecycle.h"

#include <utility>

namespace kestrava {

void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed) {
  state.on_change([&state, env = std::move(env), changed = std::move(changed)](StateChange change) {
    // The put-back reports kProxySwitched on this same thread, before the end is passed on.
    if (change == StateChange::kEngineEnded && state.proxy_enabled()) {
      (void)state.switch_proxy(false, env.apply_system_proxy);
    }
    if (changed) changed(change);
  });
}

Status shut_down_host(AppState& state, const HostEnv& env) {
  if (!state.shut_down()) return Status::OK();
  return state.switch_proxy(false, env.apply_system_proxy);
}

}  // namespace kestrava
