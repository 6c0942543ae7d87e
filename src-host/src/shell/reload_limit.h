// How often the page may be loaded again after its web view's process ended: a page that
// keeps taking its process down must not be reloaded forever.
#pragma once

#include <chrono>
#include <deque>

namespace kestrava::shell {

class ReloadLimit {
 public:
  using Clock = std::chrono::steady_clock;

  // At most `reloads` reloads within any `period`.
  ReloadLimit(int reloads, Clock::duration period) : reloads_(reloads), period_(period) {}

  // True, and counted, when one more reload at `now` stays within the limit.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= period_) taken_.pop_front();
    if (static_cast<int>(taken_.size()) >= reloads_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  const int reloads_;
  const Clock::duration period_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace kestrava::shell
