#include "session_store.h"

#include "random_token.h"

namespace kestrava::control_plane {

Result<std::string> SessionStore::issue(std::size_t account, std::chrono::seconds ttl) {
  Result<std::string> token = random_token();
  if (!token.ok()) return token;
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  drop_expired(now);
  sessions_[*token] = Session{account, now + ttl};
  return token;
}

std::optional<std::size_t> SessionStore::account_of(const std::string& token) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  if (Clock::now() >= it->second.expires) {
    sessions_.erase(it);
    return std::nullopt;
  }
  return it->second.account;
}

void SessionStore::drop_expired(Clock::time_point now) {
  std::erase_if(sessions_, [now](const auto& entry) { return now >= entry.second.expires; });
}

}  // namespace kestrava::control_plane
