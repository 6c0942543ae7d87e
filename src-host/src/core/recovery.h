// The connection after the machine wakes from sleep or its network changes: the engine's
// connections were opened over paths that may be gone, its node may no longer answer, and the
// user may have changed the proxy settings meanwhile. A recovery checks and repairs each:
//
//   1. the engine's controller answers (the engine is alive);
//   2. the engine closes every connection it holds, so that programs open them again;
//   3. the connected node answers through the engine (a node that fails is asked once more);
//   4. an engine that did not answer, or whose node failed twice, is started again with the
//      same document, as a start from the page starts it;
//   5. settings that no longer point at the listener are the user's: they are left alone and
//      the switch is recorded off.
//
// Only while connected: the page started an engine (AppState::document_to_restart) and it is
// not being started again after its own end (watch_host does that). Otherwise nothing happens
// and nothing is told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"
#include "platform/system_events.h"

namespace kestrava {

// How a recovery ended: the engine kept (its connections closed), started again, or none
// runs any more (it could not be started again: the connection has ended, and the system
// proxy is put back as switching off puts it back).
enum class RecoveryOutcome { kOk, kRestarted, kFailed };

// "ok", "restarted", "failed"
const char* recovery_outcome_name(RecoveryOutcome outcome);

// What a recovery tells; any thread, no lock held.
struct RecoveryNews {
  enum Kind { kRecovering, kRecovered };
  Kind kind = kRecovering;
  // kRecovered only.
  RecoveryOutcome outcome = RecoveryOutcome::kOk;
  // kRecovered: why the engine was started again, or why the connection ended; empty for kOk.
  std::string reason;
};

struct RecoveryPolicy {
  // How long the controller may take to answer whether it is alive, and to close the
  // connections.
  std::chrono::milliseconds ask_limit{2000};
  // The limit of each request through the node.
  int node_timeout_ms = 5000;
};

// One recovery, on the caller's thread: `news` hears kRecovering first and kRecovered last,
// with AppState::recovering set in between. Nothing when not connected. Returns whether it
// ran.
bool recover_connection(AppState& state, const HostEnv& env, const RecoveryPolicy& policy,
                        const std::function<void(const RecoveryNews&)>& news);

// The system's events turned into recoveries, one at a time on a thread of the recovery's
// own: an event that comes during one makes one more afterwards, however many come. The
// machine's announced sleep is only remembered: network changes until it wakes (the network
// goes down as it falls asleep) make none, the wake does.
class Recovery {
 public:
  // `state` must outlive the recovery.
  static Result<std::unique_ptr<Recovery>> start(AppState& state, HostEnv env,
                                                 std::function<void(const RecoveryNews&)> news,
                                                 RecoveryPolicy policy = {});
  // Waits for a recovery under way; one only asked for does not run.
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // Any thread; never waits for a recovery.
  void on_system_event(platform::SystemEvent event);

  // Waits until no recovery runs or is asked for.
  void wait_until_idle();

 private:
  Recovery(AppState& state, HostEnv env, std::function<void(const RecoveryNews&)> news,
           RecoveryPolicy policy);
  void work();

  AppState& state_;
  const HostEnv env_;
  const std::function<void(const RecoveryNews&)> news_;
  const RecoveryPolicy policy_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool asleep_ = false;
  bool wanted_ = false;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace kestrava
