// The host's one shared state record.
#pragma once

#include <mutex>
#include <optional>

#include "platform/process.h"

namespace kestrava {

// Created once per process with no engine and the proxy flag false. Lock order:
// `child` before `proxy_enabled`; each is held only for the steps that need it.
struct AppState {
  std::mutex child_lock;
  std::optional<platform::ChildProcess> child;  // the engine this host started, if any

  std::mutex proxy_lock;
  bool proxy_enabled = false;  // the value of the last successful set_system_proxy
};

}  // namespace kestrava
