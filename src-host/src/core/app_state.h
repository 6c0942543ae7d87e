// The host's one shared state: the engine it started and the proxy flag it last set.
#pragma once

#include <functional>
#include <optional>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "platform/process.h"

namespace kestrava {

// Created once per process with no engine and the proxy flag false; it is never reset. At
// start-up, before any command, it may take over the engine that an earlier process of this
// program started and left running (adopt_engine), with the proxy flag as the system has it.
//
// Three locks, taken in this order when more than one is held:
//   lifecycle_mu_  held for a whole start or stop, waits included, so that these never
//                  overlap; it guards no field, only the right to change the engine.
//   engine_mu_     guards the recorded engine; held only to read it or swap it, never while
//                  waiting, so that readers (status) are answered at once.
//   proxy_mu_      guards the proxy flag.
class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The start of an engine, as one act that no other start or stop overlaps, so that the
  // engine recorded last runs exactly what its own `prepare` wrote: runs `prepare` (a
  // failure leaves the recorded engine running and recorded), then takes the recorded engine
  // away, terminates it and waits (briefly, bounded) until it has ended, so that its
  // listener is free again, then records what `spawn` starts (a failure leaves no engine
  // recorded). While `spawn` waits for its engine, no engine is recorded. `when_stopped` is
  // kept with the new engine and run once a stop has terminated it (a later start's
  // `prepare` takes care of what the engine it replaces left).
  Status replace_engine(const std::function<Status()>& prepare,
                        const std::function<Result<platform::ChildProcess>()>& spawn,
                        std::function<void()> when_stopped) EXCLUDES(lifecycle_mu_, engine_mu_);

  // Takes the recorded engine away, if any, terminates it without waiting and runs its
  // `when_stopped`; returns the proxy flag, read before another start or stop can begin.
  bool stop_engine() EXCLUDES(lifecycle_mu_, engine_mu_, proxy_mu_);

  // Records an engine that this process did not start, known only by its identity, as if
  // a start had recorded it: status reports it while it runs, and the next start or stop
  // terminates it (only while that identity still names a running process) and runs
  // `when_stopped`. Replaces nothing: meant for start-up, before any command.
  void adopt_engine(const platform::ProcessIdentity& who, std::function<void()> when_stopped)
      EXCLUDES(lifecycle_mu_, engine_mu_);

  // An engine is recorded and has not ended (by itself, or killed from outside). Never
  // waits behind a start or a stop: it reads what the last of them recorded.
  bool engine_running() const EXCLUDES(engine_mu_);
  // The recorded engine's process id, for diagnostics and tests.
  std::optional<long> engine_id() const EXCLUDES(engine_mu_);

  bool proxy_enabled() const EXCLUDES(proxy_mu_);
  void set_proxy_enabled(bool enabled) EXCLUDES(proxy_mu_);

 private:
  // Forgets the recorded engine and hands it over; only a start or a stop changes it. An
  // adopted engine is terminated here (the process is not ours to hold) and nothing returned.
  std::optional<platform::ChildProcess> take_engine() REQUIRES(lifecycle_mu_) EXCLUDES(engine_mu_);
  void record_engine(platform::ChildProcess engine) REQUIRES(lifecycle_mu_) EXCLUDES(engine_mu_);

  Mutex lifecycle_mu_ ACQUIRED_BEFORE(engine_mu_, proxy_mu_);
  std::function<void()> when_stopped_ GUARDED_BY(lifecycle_mu_);

  mutable Mutex engine_mu_ ACQUIRED_BEFORE(proxy_mu_);
  std::optional<platform::ChildProcess> engine_ GUARDED_BY(engine_mu_);
  std::optional<platform::ProcessIdentity> adopted_ GUARDED_BY(engine_mu_);

  mutable Mutex proxy_mu_;
  bool proxy_enabled_ GUARDED_BY(proxy_mu_) = false;
};

}  // namespace kestrava
