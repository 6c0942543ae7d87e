#include "core/app_state.h"

#include <mutex>
#include <utility>

namespace kestrava {

namespace {

// Long enough for a killed process to be gone on a loaded machine; a start waits no longer.
constexpr std::chrono::milliseconds kEndedWait{2000};

}  // namespace

struct AppState::Anchor {
  std::mutex mu;
  AppState* state = nullptr;
};

AppState::AppState() : anchor_(std::make_shared<Anchor>()) { anchor_->state = this; }

AppState::~AppState() {
  std::lock_guard<std::mutex> lock(anchor_->mu);
  anchor_->state = nullptr;
}

std::optional<platform::ChildProcess> AppState::take_engine() {
  ++engine_serial_;
  std::optional<platform::ProcessIdentity> adopted;
  std::optional<platform::ChildProcess> engine;
  {
    MutexLock lock(engine_mu_);
    adopted = std::exchange(adopted_, std::nullopt);
    engine = std::exchange(engine_, std::nullopt);
    engine_node_.clear();
    engine_controller_.reset();
  }
  traffic_.unfollow();
  logs_.unfollow();
  if (adopted && platform::terminate_if_same(*adopted)) {
    platform::wait_until_ended(*adopted, kEndedWait);
  }
  return engine;
}

std::function<void()> AppState::report_ended() {
  // Runs on a thread of the platform's, which waits for a start or stop under way to end
  // before it looks.
  return [anchor = anchor_, serial = engine_serial_] {
    std::lock_guard<std::mutex> lock(anchor->mu);
    if (anchor->state != nullptr) anchor->state->engine_ended(serial);
  };
}

void AppState::adopt_engine(const platform::ProcessIdentity& who,
                            std::function<void()> when_stopped, std::string node,
                            std::optional<EngineController> controller) {
  MutexLock lifecycle(lifecycle_mu_);
  ++engine_serial_;
  platform::when_process_ends(who, report_ended());
  MutexLock lock(engine_mu_);
  adopted_ = who;
  engine_node_ = std::move(node);
  engine_controller_ = std::move(controller);
  when_stopped_ = std::move(when_stopped);
}

void AppState::record_engine(platform::ChildProcess engine, std::string node,
                             std::optional<EngineController> controller, bool new_session) {
  engine.when_ended(report_ended());
  if (controller) {
    traffic_.follow(*controller, new_session);
    logs_.follow(*controller);
  }
  MutexLock lock(engine_mu_);
  engine_.emplace(std::move(engine));
  engine_node_ = std::move(node);
  engine_controller_ = std::move(controller);
}

void AppState::engine_ended(std::uint64_t serial) {
  {
    MutexLock lifecycle(lifecycle_mu_);
    // Every take changes the serial: the same one means the engine is still recorded.
    if (serial != engine_serial_) return;
    if (std::optional<platform::ChildProcess> ended = take_engine()) {
      set_end_reason(ended->exit_text().value_or(std::string()));
    }
    if (when_stopped_) std::exchange(when_stopped_, nullptr)();
  }
  notify(StateChange::kEngineEnded);
}

Status AppState::replace_engine(const std::function<Status()>& prepare,
                                const std::function<Result<platform::ChildProcess>()>& spawn,
                                std::function<void()> when_stopped, std::string node,
                                std::optional<EngineController> controller) {
  bool replaced = false;
  Status started = [&]() -> Status {
    MutexLock lifecycle(lifecycle_mu_);
    if (quitting_) return Status::Error("the program is quitting");
    if (Status s = prepare(); !s.ok()) return s;
    if (std::optional<platform::ChildProcess> old = take_engine()) {
      replaced = true;
      old->terminate();
      old->wait_until_ended(kEndedWait);
    }
    when_stopped_ = nullptr;
    Result<platform::ChildProcess> spawned = spawn();
    if (!spawned.ok()) return spawned.status();
    // A change of node, or a start again after the engine's own end, goes on counting the
    // same connection.
    record_engine(std::move(spawned).value(), std::move(node), std::move(controller),
                  !replaced && !restarting_);
    when_stopped_ = std::move(when_stopped);
    return Status::OK();
  }();
  if (replaced && !started.ok()) notify(StateChange::kEngineStopped);
  if (started.ok()) notify(StateChange::kEngineStarted);
  return started;
}

bool AppState::stop_engine() {
  bool stopped = false;
  bool proxy = false;
  {
    MutexLock lifecycle(lifecycle_mu_);
    forget_document();
    std::optional<platform::ChildProcess> old = take_engine();
    if (old) old->terminate();
    stopped = old.has_value();
    if (when_stopped_) {
      stopped = true;
      std::exchange(when_stopped_, nullptr)();
    }
    proxy = proxy_enabled();
  }
  if (stopped) notify(StateChange::kEngineStopped);
  return proxy;
}

void AppState::quit() {
  quitting_ = true;
  (void)stop_engine();
}

bool AppState::engine_running() const {
  MutexLock lock(engine_mu_);
  if (adopted_) return platform::still_runs(*adopted_);
  return engine_.has_value() && !engine_->exit_text();
}

std::optional<long> AppState::engine_id() const {
  MutexLock lock(engine_mu_);
  if (adopted_) return adopted_->pid;
  if (!engine_) return std::nullopt;
  return engine_->id();
}

std::string AppState::engine_node() const {
  MutexLock lock(engine_mu_);
  return engine_node_;
}

void AppState::remember_document(std::string document) {
  MutexLock lock(engine_mu_);
  document_ = std::move(document);
}

std::string AppState::document_to_restart() const {
  MutexLock lock(engine_mu_);
  return document_;
}

void AppState::forget_document() {
  MutexLock lock(engine_mu_);
  document_.clear();
}

std::string AppState::end_reason() const {
  MutexLock lock(engine_mu_);
  return end_reason_;
}

void AppState::set_end_reason(std::string reason) {
  MutexLock lock(engine_mu_);
  end_reason_ = std::move(reason);
}

std::optional<EngineController> AppState::engine_controller() const {
  MutexLock lock(engine_mu_);
  const bool runs = adopted_ ? platform::still_runs(*adopted_) : engine_ && !engine_->exit_text();
  if (!runs) return std::nullopt;
  return engine_controller_;
}

bool AppState::proxy_enabled() const {
  MutexLock lock(proxy_mu_);
  return proxy_enabled_;
}

void AppState::set_proxy_enabled(bool enabled) {
  MutexLock lock(proxy_mu_);
  proxy_enabled_ = enabled;
}

void AppState::set_notice(std::string text) {
  MutexLock lock(proxy_mu_);
  notice_ = std::move(text);
}

std::string AppState::take_notice() {
  MutexLock lock(proxy_mu_);
  return std::exchange(notice_, std::string());
}

Status AppState::switch_proxy(bool enable, const std::function<Status(bool enable)>& apply) {
  return one_switch(enable, apply, false);
}

Status AppState::put_proxy_back(const std::function<Status(bool enable)>& apply) {
  return one_switch(false, apply, true);
}

Status AppState::one_switch(bool enable, const std::function<Status(bool enable)>& apply,
                            bool only_when_on) {
  {
    MutexLock lock(switch_mu_);
    if (enable && quitting_) return Status::Error("the program is quitting");
    if (only_when_on && !proxy_enabled()) return Status::OK();
    if (Status s = apply(enable); !s.ok()) return s;
    set_proxy_enabled(enable);
  }
  notify(StateChange::kProxySwitched);
  return Status::OK();
}

void AppState::on_change(std::function<void(StateChange)> listener) {
  MutexLock lock(listener_mu_);
  listener_ = std::move(listener);
}

void AppState::on_host_event(std::function<void(const std::string& event)> sink) {
  MutexLock lock(listener_mu_);
  event_sink_ = std::move(sink);
}

void AppState::host_event(const std::string& event) {
  std::function<void(const std::string&)> sink;
  {
    MutexLock lock(listener_mu_);
    sink = event_sink_;
  }
  if (sink) sink(event);
}

void AppState::notify(StateChange change) {
  std::function<void(StateChange)> listener;
  {
    MutexLock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) listener(change);
}

}  // namespace kestrava
