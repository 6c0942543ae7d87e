// What the machine tells about itself that a running connection has to follow: it goes to
// sleep, it wakes up, its network changes. The watcher only hears and reports; what follows
// from an event is the caller's.
//
//   Result<SystemEventWatcher> watcher = SystemEventWatcher::start(on_event);
//   if (!watcher->power().ok()) log(watcher->power().message());   // still hears the rest
//
// Linux: logind's PrepareForSleep on the system bus (the address GIO takes, so
// DBUS_SYSTEM_BUS_ADDRESS counts) and GIO's network monitor (netlink: the routes of the
// process's own network namespace). Windows: a hidden window of the watcher's own receiving
// WM_POWERBROADCAST, and the IP helper's interface change notification.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/status.h"

namespace kestrava::platform {

enum class SystemEvent {
  kSuspending,      // the machine is about to sleep
  kResumed,         // the machine woke from sleep
  kNetworkChanged,  // a route, the network's availability or its connectivity changed
};

struct SystemEventOptions {
  // A burst of network changes is reported once, after the network has stayed unchanged
  // this long. GIO's monitor reports a single route change twice, the second time about a
  // second after the first; the default covers both.
  std::chrono::milliseconds network_quiet{2000};
};

class SystemEventWatcher {
 public:
  using Callback = std::function<void(SystemEvent)>;

  // Starts the watcher's thread and everything it listens to there. `on_event` runs on that
  // thread and no other, one event at a time, in the order the events came; it must not
  // destroy the watcher. Fails only when the thread cannot be made; a bus, service or
  // notification that cannot be had leaves its own Status (power(), network()) and the
  // rest still works.
  static Result<SystemEventWatcher> start(Callback on_event, SystemEventOptions options = {});

  SystemEventWatcher(SystemEventWatcher&&) noexcept;
  SystemEventWatcher& operator=(SystemEventWatcher&&) noexcept;
  // Stops listening and joins the watcher's thread; no event is reported after it returns.
  ~SystemEventWatcher();

  // Why sleep and wake are not heard (or may not be); OK when they are.
  const Status& power() const;
  // Why network changes are not heard; OK when they are.
  const Status& network() const;

  struct Impl;

 private:
  explicit SystemEventWatcher(std::unique_ptr<Impl> impl);
  void stop();
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava::platform
