/*
 * Writes log lines to standard error and queues a copy for each subscription. A writer holds the
 * log's mutex while it pushes into the subscriptions, each of which has a mutex of its own; a
 * follower waiting in next() takes only the latter, so it does not hold up the log while it waits.
 */
#include "engine_log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

namespace kestrava::engine {
namespace {

// Indexed by the value of LogLevel, so the order must match the enum's: warn is 3 and so is
// "warn".
constexpr std::array<const char*, 7> kLevelNames = {"panic", "fatal", "error", "warn",
                                                    "info",  "debug", "trace"};

}  // namespace

const char* level_name(LogLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

std::optional<LogLevel> parse_level(const std::string& name) {
  if (name == "warning") return LogLevel::warn;
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (name == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return std::nullopt;
}

std::optional<LogEntry> LogSubscription::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The predicate covers entries queued before the wait and spurious wake-ups; only a queue still
  // empty at the timeout gives none.
  if (!arrived_.wait_for(lock, wait, [this] { return !pending_.empty(); })) return std::nullopt;
  LogEntry entry = std::move(pending_.front());
  pending_.pop_front();
  return entry;
}

void LogSubscription::push(const LogEntry& entry) {
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(entry);
  }
  // Notified after the lock is released, so the woken reader does not run straight into a held
  // mutex.
  arrived_.notify_one();
}

void EngineLog::write(LogLevel level, const std::string& message) {
  std::string tag = level_name(level);
  std::transform(tag.begin(), tag.end(), tag.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Held across both outputs, so lines do not interleave and every follower gets them in the order
  // printed. Levels are not filtered here; that is left to the reader.
  std::lock_guard lock(mutex_);
  std::cerr << tag << " " << message << std::endl;
  for (const auto& s : subscriptions_) s->push({level, message});
}

std::shared_ptr<LogSubscription> EngineLog::subscribe() {
  auto s = std::make_shared<LogSubscription>();
  std::lock_guard lock(mutex_);
  subscriptions_.push_back(s);
  return s;
}

void EngineLog::unsubscribe(const std::shared_ptr<LogSubscription>& subscription) {
  std::lock_guard lock(mutex_);
  std::erase(subscriptions_, subscription);
}

}  // namespace kestrava::engine
