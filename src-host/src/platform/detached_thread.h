// A thread that is let go at once: nothing waits for it; it ends with its task, or with the
// process.
#pragma once

#include <functional>
#include <system_error>
#include <thread>
#include <utility>

namespace kestrava::platform {

// Runs `task` on a thread of its own. False when no thread could be made; `task` has not run
// then.
inline bool run_detached(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace kestrava::platform
