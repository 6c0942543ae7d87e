// The system event watcher's hidden window under the real window manager: power broadcasts
// sent to it, and interface change notices as the IP helper's notification sends them.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_event_names.h"
#include "platform/system_events.h"

namespace kestrava {
namespace {

using platform::SystemEvent;
using platform::SystemEventWatcher;
namespace event_window = platform::event_window;

// What the watcher reported, in order, and on which thread.
class Heard {
 public:
  SystemEventWatcher::Callback callback() {
    return [this](SystemEvent event) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(event);
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    };
  }
  // The events once there are at least `count` (or all there are after a minute).
  std::vector<SystemEvent> at_least(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::minutes(1), [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SystemEvent> events_;
  std::vector<std::thread::id> threads_;
};

HWND watcher_window() { return FindWindowExW(nullptr, nullptr, event_window::kClassName, nullptr); }

TEST(SystemEventsWinTest, PowerBroadcastsAreSleepAndWake) {
  Heard heard;
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback());
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  EXPECT_TRUE(watcher->power().ok()) << watcher->power().message();
  // Wine has the IP helper's interface notification too.
  EXPECT_TRUE(watcher->network().ok()) << watcher->network().message();
  const HWND window = watcher_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));

  // Broadcasts that are neither sleep nor a wake of their own; then sleep, and the wake as a
  // person's wake brings it (automatic first, then the person's).
  const WPARAM broadcasts[] = {PBT_APMPOWERSTATUSCHANGE, PBT_POWERSETTINGCHANGE, PBT_APMSUSPEND,
                               PBT_APMRESUMEAUTOMATIC, PBT_APMRESUMESUSPEND};
  for (WPARAM broadcast : broadcasts)
    ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, broadcast, 0));
  // A second sleep marks the end: a copy of anything before would have come first.
  ASSERT_TRUE(PostMessageW(window, WM_POWERBROADCAST, PBT_APMSUSPEND, 0));
  EXPECT_EQ(heard.at_least(3),
            (std::vector<SystemEvent>{SystemEvent::kSuspending, SystemEvent::kResumed,
                                      SystemEvent::kSuspending}));
  for (const std::thread::id& thread : heard.threads())
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(SystemEventsWinTest, ABurstOfInterfaceChangesIsOneEvent) {
  Heard heard;
  platform::SystemEventOptions options;
  options.network_quiet = std::chrono::milliseconds(500);
  Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback(), options);
  ASSERT_TRUE(watcher.ok()) << watcher.message();
  const HWND window = watcher_window();
  ASSERT_NE(window, nullptr);

  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(PostMessageW(window, event_window::kNetworkChangeMessage, 0, 0));
  EXPECT_EQ(heard.at_least(1), std::vector<SystemEvent>{SystemEvent::kNetworkChanged});
  // A later change is an event of its own; a second event of the burst would have come first.
  ASSERT_TRUE(PostMessageW(window, event_window::kNetworkChangeMessage, 0, 0));
  EXPECT_EQ(heard.at_least(2),
            (std::vector<SystemEvent>{SystemEvent::kNetworkChanged, SystemEvent::kNetworkChanged}));
}

TEST(SystemEventsWinTest, TheWindowGoesWithTheWatcher) {
  Heard heard;
  {
    Result<SystemEventWatcher> watcher = SystemEventWatcher::start(heard.callback());
    ASSERT_TRUE(watcher.ok()) << watcher.message();
    ASSERT_NE(watcher_window(), nullptr);
  }
  EXPECT_EQ(watcher_window(), nullptr);
}

}  // namespace
}  // namespace kestrava
