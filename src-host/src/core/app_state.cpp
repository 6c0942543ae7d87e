#include "core/app_state.h"

#include <utility>

namespace kestrava {

namespace {

// Long enough for a killed process to be gone on a loaded machine; a start waits no longer.
constexpr std::chrono::milliseconds kEndedWait{2000};

}  // namespace

std::optional<platform::ChildProcess> AppState::take_engine() {
  std::optional<platform::ProcessIdentity> adopted;
  std::optional<platform::ChildProcess> engine;
  {
    MutexLock lock(engine_mu_);
    adopted = std::exchange(adopted_, std::nullopt);
    engine = std::exchange(engine_, std::nullopt);
  }
  if (adopted && platform::terminate_if_same(*adopted)) {
    platform::wait_until_ended(*adopted, kEndedWait);
  }
  return engine;
}

void AppState::adopt_engine(const platform::ProcessIdentity& who,
                            std::function<void()> when_stopped) {
  MutexLock lifecycle(lifecycle_mu_);
  MutexLock lock(engine_mu_);
  adopted_ = who;
  when_stopped_ = std::move(when_stopped);
}

void AppState::record_engine(platform::ChildProcess engine) {
  MutexLock lock(engine_mu_);
  engine_.emplace(std::move(engine));
}

Status AppState::replace_engine(const std::function<Status()>& prepare,
                                const std::function<Result<platform::ChildProcess>()>& spawn,
                                std::function<void()> when_stopped) {
  MutexLock lifecycle(lifecycle_mu_);
  if (Status s = prepare(); !s.ok()) return s;
  if (std::optional<platform::ChildProcess> old = take_engine()) {
    old->terminate();
    old->wait_until_ended(kEndedWait);
  }
  when_stopped_ = nullptr;
  Result<platform::ChildProcess> started = spawn();
  if (!started.ok()) return started.status();
  record_engine(std::move(started).value());
  when_stopped_ = std::move(when_stopped);
  return Status::OK();
}

bool AppState::stop_engine() {
  MutexLock lifecycle(lifecycle_mu_);
  std::optional<platform::ChildProcess> old = take_engine();
  if (old) old->terminate();
  if (when_stopped_) std::exchange(when_stopped_, nullptr)();
  return proxy_enabled();
}

bool AppState::engine_running() const {
  MutexLock lock(engine_mu_);
  if (adopted_) {
    const std::optional<platform::ProcessIdentity> now = platform::identify_process(adopted_->pid);
    return now && now->start_time == adopted_->start_time;
  }
  return engine_.has_value() && !engine_->exit_text();
}

std::optional<long> AppState::engine_id() const {
  MutexLock lock(engine_mu_);
  if (adopted_) return adopted_->pid;
  if (!engine_) return std::nullopt;
  return engine_->id();
}

bool AppState::proxy_enabled() const {
  MutexLock lock(proxy_mu_);
  return proxy_enabled_;
}

void AppState::set_proxy_enabled(bool enabled) {
  MutexLock lock(proxy_mu_);
  proxy_enabled_ = enabled;
}

}  // namespace kestrava
