// The host's one shared state: the engine it started and the proxy flag it last set.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "core/engine_controller.h"
#include "core/engine_logs.h"
#include "core/traffic.h"
#include "platform/process.h"

namespace kestrava {

// What changed in the state, as reported to its listener (AppState::on_change).
enum class StateChange {
  kEngineStarted,
  kEngineStopped,  // by a stop, a start that replaced it, or the quit
  kEngineEnded,    // by itself: it crashed, or was killed from outside
  kProxySwitched,
};

// Created once per process with no engine and the proxy flag false; it is never reset. At
// start-up, before any command, it may take over the engine that an earlier process of this
// program started and left running (adopt_engine), with the proxy flag as the system has it.
//
// The locks, taken in this order when more than one is held:
//   lifecycle_mu_  held for a whole start or stop, waits included, so that these never
//                  overlap; it guards no field, only the right to change the engine.
//   engine_mu_     guards the recorded engine; held only to read it or swap it, never while
//                  waiting, so that readers (status) are answered at once.
//   switch_mu_     held for a whole switch of the system proxy, so that switches (the
//                  command's, the put-back after the engine's end, the quit's) never overlap;
//                  it guards no field.
//   proxy_mu_      guards the proxy flag and the notice.
//   listener_mu_   guards the change listener and the event sink; held only to read or set
//                  them.
//
// The engine's own end is known the moment it comes (the child's exit, not a poll): the
// engine is cleared as a stop would clear it, and the listener hears kEngineEnded.
//
// Once quit, no start and no switching on takes effect any more.
class AppState {
 public:
  AppState();
  // Waits for an end of the engine being handled; ends that come later are ignored.
  ~AppState();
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
  // `node` names what the new engine routes through, for the status line; `controller` is
  // the controller the host opened on it, kept with it. Refused once the state has quit.
  Status replace_engine(const std::function<Status()>& prepare,
                        const std::function<Result<platform::ChildProcess>()>& spawn,
                        std::function<void()> when_stopped, std::string node = {},
                        std::optional<EngineController> controller = std::nullopt)
      EXCLUDES(lifecycle_mu_, engine_mu_, listener_mu_);

  // Takes the recorded engine away, if any, terminates it without waiting and runs its
  // `when_stopped`; returns the proxy flag, read before another start or stop can begin.
  bool stop_engine() EXCLUDES(lifecycle_mu_, engine_mu_, proxy_mu_, listener_mu_);

  // The quit: from now on no start and no switching on takes effect; then stop_engine.
  void quit() EXCLUDES(lifecycle_mu_, engine_mu_, proxy_mu_, listener_mu_);

  // Records an engine that this process did not start, known only by its identity, as if
  // a start had recorded it: status reports it while it runs, and the next start or stop
  // terminates it (only while that identity still names a running process) and runs
  // `when_stopped`. Replaces nothing: meant for start-up, before any command. Its own end is
  // known as a child's is.
  void adopt_engine(const platform::ProcessIdentity& who, std::function<void()> when_stopped,
                    std::string node = {}, std::optional<EngineController> controller = {})
      EXCLUDES(lifecycle_mu_, engine_mu_);

  // An engine is recorded and has not ended (by itself, or killed from outside). Never
  // waits behind a start or a stop: it reads what the last of them recorded.
  bool engine_running() const EXCLUDES(engine_mu_);
  // The recorded engine's process id, for diagnostics and tests.
  std::optional<long> engine_id() const EXCLUDES(engine_mu_);
  // What the recorded engine routes through, as its start named it; empty when no engine is
  // recorded or its start named none.
  std::string engine_node() const EXCLUDES(engine_mu_);

  // The document the running engine was started with by the page, kept so that an engine that
  // ends by itself can be started again with it (watch_host). A stop and the quit forget it;
  // so does forget_document, when the restarts give up. Empty: nothing to start again.
  void remember_document(std::string document) EXCLUDES(engine_mu_);
  std::string document_to_restart() const EXCLUDES(engine_mu_);
  void forget_document() EXCLUDES(engine_mu_);
  // How the engine recorded last ended by itself ("signal 9", "exit code 1"), or why it could
  // not be started again; empty until an engine has ended.
  std::string end_reason() const EXCLUDES(engine_mu_);
  void set_end_reason(std::string reason) EXCLUDES(engine_mu_);
  // An engine that ended by itself is being started again: status says so, so that the page
  // does not take the gap for the end.
  bool restarting() const { return restarting_; }
  void set_restarting(bool restarting) { restarting_ = restarting; }
  // The engine's connection is being checked and repaired after a sleep or a change of
  // network (recovery.h): the status line says so meanwhile.
  bool recovering() const { return recovering_; }
  void set_recovering(bool recovering) { recovering_ = recovering; }
  // The controller of the recorded engine, as its start opened it (for an adopted one, as its
  // file names it); nothing when no engine is recorded or it has none the host knows. For the
  // host only: neither the address nor the secret is ever shown.
  std::optional<EngineController> engine_controller() const EXCLUDES(engine_mu_);

  // The bytes the engine carries: read from the controller of every engine recorded with one,
  // from its start until it is taken away (a stop, a start that replaces it, its own end). A
  // start while no engine is recorded, other than a start again after the engine's own end,
  // begins a new connection's total.
  TrafficMeter& traffic() { return traffic_; }
  const TrafficMeter& traffic() const { return traffic_; }
  // The engine's log, read over the same span as its traffic.
  EngineLogs& logs() { return logs_; }

  bool proxy_enabled() const EXCLUDES(proxy_mu_);
  void set_proxy_enabled(bool enabled) EXCLUDES(proxy_mu_);

  // What the host has to tell the user about their proxy settings (a record of theirs that
  // could not be read and was kept aside), in the page's language. It is told once: the
  // first status or switch reply, or the engine-ended event, that takes it carries it; empty
  // when there is nothing untold.
  void set_notice(std::string text) EXCLUDES(proxy_mu_);
  std::string take_notice() EXCLUDES(proxy_mu_);

  // One switch of the system proxy, as one act that no other switch overlaps: `apply`, then
  // the flag set to `enable` when it succeeded. Switching on is refused once quit.
  Status switch_proxy(bool enable, const std::function<Status(bool enable)>& apply)
      EXCLUDES(switch_mu_, proxy_mu_, listener_mu_);
  // switch_proxy(false, apply), made only when the flag says on once any switch under way has
  // ended: a switching on in flight is then switched off again rather than missed.
  Status put_proxy_back(const std::function<Status(bool enable)>& apply)
      EXCLUDES(switch_mu_, proxy_mu_, listener_mu_);

  // Hears every change from now on: on the thread that made it (the engine's own end: a
  // thread of the platform's), after the change, with none of the state's locks held.
  void on_change(std::function<void(StateChange)> listener) EXCLUDES(listener_mu_);

  // Where the host's events for the page go (the text of a host event, records.h): the app
  // sets a sink that posts them to every window. Called on the thread that has the event,
  // with none of the state's locks held; without a sink an event reaches nobody.
  void on_host_event(std::function<void(const std::string& event)> sink) EXCLUDES(listener_mu_);
  void host_event(const std::string& event) EXCLUDES(listener_mu_);

 private:
  // Forgets the recorded engine and hands it over; only a start or a stop changes it. An
  // adopted engine is terminated here (the process is not ours to hold) and nothing returned.
  std::optional<platform::ChildProcess> take_engine() REQUIRES(lifecycle_mu_) EXCLUDES(engine_mu_);
  void record_engine(platform::ChildProcess engine, std::string node,
                     std::optional<EngineController> controller, bool new_session)
      REQUIRES(lifecycle_mu_) EXCLUDES(engine_mu_);
  // What reports the end of the engine recorded now.
  std::function<void()> report_ended() REQUIRES(lifecycle_mu_);
  // The engine recorded as `serial` has ended: cleared, unless a stop or a start took it first.
  void engine_ended(std::uint64_t serial) EXCLUDES(lifecycle_mu_, engine_mu_, listener_mu_);
  void notify(StateChange change) EXCLUDES(listener_mu_);
  // switch_proxy, or with `only_when_on` put_proxy_back.
  Status one_switch(bool enable, const std::function<Status(bool enable)>& apply, bool only_when_on)
      EXCLUDES(switch_mu_, proxy_mu_, listener_mu_);

  // What the engine's end reaches the state through: the report comes on a thread of the
  // platform's, which may come after the state is gone.
  struct Anchor;
  const std::shared_ptr<Anchor> anchor_;
  std::atomic<bool> quitting_{false};

  Mutex lifecycle_mu_ ACQUIRED_BEFORE(engine_mu_, proxy_mu_);
  std::function<void()> when_stopped_ GUARDED_BY(lifecycle_mu_);
  // Names the engine recorded last; every take changes it, so a late end names no other.
  std::uint64_t engine_serial_ GUARDED_BY(lifecycle_mu_) = 0;

  mutable Mutex engine_mu_ ACQUIRED_BEFORE(proxy_mu_);
  std::optional<platform::ChildProcess> engine_ GUARDED_BY(engine_mu_);
  std::optional<platform::ProcessIdentity> adopted_ GUARDED_BY(engine_mu_);
  std::string engine_node_ GUARDED_BY(engine_mu_);
  std::string document_ GUARDED_BY(engine_mu_);
  std::string end_reason_ GUARDED_BY(engine_mu_);
  std::atomic<bool> restarting_{false};
  std::atomic<bool> recovering_{false};
  std::optional<EngineController> engine_controller_ GUARDED_BY(engine_mu_);
  // Follows the recorded engine; its own locks come after all of the state's.
  TrafficMeter traffic_;
  EngineLogs logs_;

  Mutex switch_mu_ ACQUIRED_BEFORE(proxy_mu_);

  mutable Mutex proxy_mu_;
  bool proxy_enabled_ GUARDED_BY(proxy_mu_) = false;
  std::string notice_ GUARDED_BY(proxy_mu_);

  Mutex listener_mu_;
  std::function<void(StateChange)> listener_ GUARDED_BY(listener_mu_);
  std::function<void(const std::string&)> event_sink_ GUARDED_BY(listener_mu_);
};

}  // namespace kestrava
