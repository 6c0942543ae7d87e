// Access tokens handed out at sign-in, each for one account and with an end of life.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/status.h"

namespace kestrava::control_plane {

class SessionStore {
 public:
  // A new random token for the account (an index into the service data's accounts) that
  // is valid for `ttl`; a zero ttl gives a token that has already expired.
  Result<std::string> issue(std::size_t account, std::chrono::seconds ttl);

  // The account of a token that exists and has not expired.
  std::optional<std::size_t> account_of(const std::string& token);

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::size_t account;
    Clock::time_point expires;
  };
  void drop_expired(Clock::time_point now);

  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
};

}  // namespace kestrava::control_plane
