// The host's one shared state: the engine it started and the proxy flag it last set.
#pragma once

#include <functional>
#include <optional>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "platform/process.h"

namespace kestrava {

// Created once per process with no engine and the proxy flag false; it is never reset and
// never derived from what an earlier process left. Each field has a lock of its own, held
// only for the operation that names it; when both are held, the engine's is taken first.
class AppState {
 public:
  AppState() = default;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // All under the engine lock, so that the engine recorded last runs exactly what its own
  // `prepare` wrote: runs `prepare` (a failure leaves the recorded engine running), then
  // terminates the recorded engine and waits (briefly, bounded) until it has ended, so that
  // its listener is free again, then records what `spawn` starts (a failure leaves no
  // engine recorded).
  Status replace_engine(const std::function<Status()>& prepare,
                        const std::function<Result<platform::ChildProcess>()>& spawn)
      EXCLUDES(engine_mu_);

  // Terminates the recorded engine, if any, without waiting, and returns the proxy flag read
  // while the engine lock is still held.
  bool stop_engine() EXCLUDES(engine_mu_, proxy_mu_);

  // An engine is recorded and has not ended (by itself, or killed from outside).
  bool engine_running() const EXCLUDES(engine_mu_);
  // The recorded engine's process id, for diagnostics and tests.
  std::optional<long> engine_id() const EXCLUDES(engine_mu_);

  bool proxy_enabled() const EXCLUDES(proxy_mu_);
  void set_proxy_enabled(bool enabled) EXCLUDES(proxy_mu_);

 private:
  // Terminates the recorded engine and forgets it; `wait` bounds how long to wait until it
  // has ended (zero: not at all).
  void terminate_recorded(std::chrono::milliseconds wait) REQUIRES(engine_mu_);

  mutable Mutex engine_mu_ ACQUIRED_BEFORE(proxy_mu_);
  std::optional<platform::ChildProcess> engine_ GUARDED_BY(engine_mu_);

  mutable Mutex proxy_mu_;
  bool proxy_enabled_ GUARDED_BY(proxy_mu_) = false;
};

}  // namespace kestrava
