#include <thread>

#include "platform/process.h"

namespace kestrava::platform {

bool wait_until_ended(const ProcessIdentity& who, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::optional<ProcessIdentity> now = identify_process(who.pid);
    if (!now || now->start_time != who.start_time) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace kestrava::platform
