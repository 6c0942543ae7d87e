/*
 * Checks and repairs a live engine connection, and runs a worker thread that does so when system
 * events ask for it. An event only sets flags under mu_ and wakes the worker, which takes the
 * request, releases the lock and calls recover_connection. That hands the connection's document to
 * repair_engine, looks at the proxy settings next and tells the outcome last. The document taken
 * at the beginning is compared with the current one before an engine is started and again before
 * one is stopped, because either may have changed while the controller or the node was being
 * asked.
 */
#include "core/recovery.h"

#include <optional>
#include <system_error>
#include <utility>

#include "core/engine_controller.h"
#include "core/engine_start.h"
#include "core/lifecycle.h"
#include "platform/host_log.h"
#include "platform/system_proxy.h"

namespace kestrava {

namespace {

// kUnknown does not count as a failure: only a timeout or an error can lead to a restart.
bool node_failed(MeasureOutcome outcome) {
  return outcome == MeasureOutcome::kTimeout || outcome == MeasureOutcome::kError;
}

// Steps 1 to 4 for the connection started with `document`: what became of the engine.
RecoveryNews repair_engine(AppState& state, const HostEnv& env, const RecoveryPolicy& policy,
                           const std::string& document) {
  std::string why;
  const std::optional<EngineController> controller = state.engine_controller();
  // No controller and a silent one are treated alike, and the order of the test keeps an empty
  // optional from being dereferenced.
  if (!controller || !controller_answers(*controller, policy.ask_limit)) {
    why = "the engine did not answer";
  } else {
    // A failure to close is only logged; the node is asked all the same, and its answer decides
    // about the restart.
    if (Status closed = close_connections(*controller, std::nullopt, policy.ask_limit);
        !closed.ok()) {
      platform::log_message("after a sleep or a change of network: " + closed.message());
    }
    const std::string node = state.engine_node();
    // Without a node of its own the engine routes as its document says: nothing to ask for.
    if (node.empty()) return {RecoveryNews::kRecovered, RecoveryOutcome::kOk, {}};
    // The first answer that is no failure ends the loop, so a restart needs two failures in a row:
    // up to about 10 seconds with the default limit of 5000 ms.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!node_failed(ask_delay(*controller, node, "", policy.node_timeout_ms).outcome)) {
        return {RecoveryNews::kRecovered, RecoveryOutcome::kOk, {}};
      }
    }
    why = "the node " + node + " did not answer";
  }
  // A stop meanwhile has ended the connection: nothing to start again.
  if (state.document_to_restart() != document) {
    return {RecoveryNews::kRecovered, RecoveryOutcome::kOk, {}};
  }
  Status started = start_engine(state, env, document);
  if (started.ok()) return {RecoveryNews::kRecovered, RecoveryOutcome::kRestarted, why};
  // Keeps both causes, as in "the node A did not answer; it could not be started again: ...".
  const std::string reason = why + "; it could not be started again: " + started.message();
  // The connection ends as an engine's end past its restarts ends it: no engine is left
  // behind, and the settings are the user's again.
  if (state.document_to_restart() == document) {
    (void)state.stop_engine();
    state.set_end_reason(reason);
    (void)noting_damaged_record(state, env,
                                [&] { return state.put_proxy_back(env.switch_system_proxy); });
  }
  return {RecoveryNews::kRecovered, RecoveryOutcome::kFailed, reason};
}

// Step 5: settings the user changed while the switch had them are theirs: the switch goes
// off without writing them (the record of what they were before is dropped).
void keep_users_proxy_change(AppState& state, const HostEnv& env) {
  if (!state.proxy_enabled() || platform::system_proxy_is_ours()) return;
  (void)noting_damaged_record(state, env,
                              [&] { return state.put_proxy_back(env.switch_system_proxy); });
}

}  // namespace

const char* recovery_outcome_name(RecoveryOutcome outcome) {
  switch (outcome) {
    case RecoveryOutcome::kOk:
      return "ok";
    case RecoveryOutcome::kRestarted:
      return "restarted";
    case RecoveryOutcome::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enumeration.
  return "failed";
}

bool recover_connection(AppState& state, const HostEnv& env, const RecoveryPolicy& policy,
                        const std::function<void(const RecoveryNews&)>& news) {
  const std::string document = state.document_to_restart();
  if (document.empty() || state.restarting()) return false;
  // Set before the first news and cleared before the last, so that a listener that reads the state
  // finds it in step with what it is told.
  state.set_recovering(true);
  if (news) news({RecoveryNews::kRecovering, RecoveryOutcome::kOk, {}});
  RecoveryNews done = repair_engine(state, env, policy, document);
  keep_users_proxy_change(state, env);
  state.set_recovering(false);
  if (news) news(done);
  return true;
}

Recovery::Recovery(AppState& state, HostEnv env, std::function<void(const RecoveryNews&)> news,
                   RecoveryPolicy policy)
    : state_(state), env_(std::move(env)), news_(std::move(news)), policy_(policy) {}

Result<std::unique_ptr<Recovery>> Recovery::start(AppState& state, HostEnv env,
                                                  std::function<void(const RecoveryNews&)> news,
                                                  RecoveryPolicy policy) {
  std::unique_ptr<Recovery> recovery(new Recovery(state, std::move(env), std::move(news), policy));
  try {
    // Started only once the object is fully built, since work() uses its members at once; the
    // destructor joins the thread, so the raw pointer stays valid.
    recovery->worker_ = std::thread([raw = recovery.get()] { raw->work(); });
  } catch (const std::system_error& e) {
    return Status::Error(std::string("start the recovery's thread: ") + e.what());
  }
  return recovery;
}

Recovery::~Recovery() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    // Wakes the worker and anyone in wait_until_idle. The join below happens after the lock is
    // released, because the worker needs mu_ to see stopping_ and return.
    changed_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

void Recovery::on_system_event(platform::SystemEvent event) {
  std::lock_guard<std::mutex> lock(mu_);
  switch (event) {
    case platform::SystemEvent::kSuspending:
      asleep_ = true;
      return;
    case platform::SystemEvent::kResumed:
      asleep_ = false;
      break;
    case platform::SystemEvent::kNetworkChanged:
      if (asleep_) return;
      break;
  }
  // A flag and not a count: three network changes during one recovery leave a single request for
  // afterwards.
  wanted_ = true;
  changed_.notify_all();
}

void Recovery::wait_until_idle() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return stopping_ || (!wanted_ && !busy_); });
}

void Recovery::work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || wanted_; });
    if (stopping_) return;
    wanted_ = false;
    // Set under the same lock that clears wanted_, so wait_until_idle cannot take the moment
    // between request and recovery for idleness.
    busy_ = true;
    // Unlocked while the recovery runs, so that on_system_event need not wait for it and the news
    // is told with no lock held.
    lock.unlock();
    (void)recover_connection(state_, env_, policy_, news_);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace kestrava
