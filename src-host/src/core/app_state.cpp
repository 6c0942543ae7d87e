#include "core/app_state.h"

#include <utility>

namespace kestrava {

namespace {

// Long enough for a killed process to be gone on a loaded machine; a start waits no longer.
constexpr std::chrono::milliseconds kEndedWait{2000};

}  // namespace

void AppState::terminate_recorded(std::chrono::milliseconds wait) {
  if (!engine_) return;
  platform::ChildProcess old = std::move(*engine_);
  engine_.reset();
  old.terminate();
  if (wait.count() > 0) old.wait_until_ended(wait);
}

Status AppState::replace_engine(const std::function<Status()>& prepare,
                                const std::function<Result<platform::ChildProcess>()>& spawn) {
  MutexLock lock(engine_mu_);
  if (Status s = prepare(); !s.ok()) return s;
  terminate_recorded(kEndedWait);
  Result<platform::ChildProcess> started = spawn();
  if (!started.ok()) return started.status();
  engine_.emplace(std::move(started).value());
  return Status::OK();
}

bool AppState::stop_engine() {
  MutexLock engine_lock(engine_mu_);
  terminate_recorded(std::chrono::milliseconds(0));
  MutexLock proxy_lock(proxy_mu_);
  return proxy_enabled_;
}

bool AppState::engine_running() const {
  MutexLock lock(engine_mu_);
  return engine_.has_value() && !engine_->exit_text();
}

std::optional<long> AppState::engine_id() const {
  MutexLock lock(engine_mu_);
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
