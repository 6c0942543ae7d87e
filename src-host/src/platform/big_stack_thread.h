// A short-lived thread with a stack of a chosen size, waited for at once.
#pragma once

#include <cstddef>
#include <functional>

namespace kestrava::platform {

// Runs `work` on a new thread whose stack holds `stack_bytes` and waits until it ends.
// False when such a thread cannot be created; `work` has not run then.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

}  // namespace kestrava::platform
