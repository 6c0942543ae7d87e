// The engine's log: every line goes to standard error, as before, and to whoever follows the
// controller's log stream at that line's level or a more detailed one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrava::engine {

// sing-box's levels, most severe first.
enum class LogLevel : std::uint8_t { panic, fatal, error, warn, info, debug, trace };

// "warn", "info", ...: the names the controller's stream carries.
const char* level_name(LogLevel level);
// Also accepts "warning", as sing-box does.
std::optional<LogLevel> parse_level(const std::string& name);

struct LogEntry {
  LogLevel level;
  std::string message;
};

// One follower of the log: the lines written since it subscribed, until it is dropped.
class LogSubscription {
 public:
  // The next line, or none when `wait` passed without one.
  std::optional<LogEntry> next(std::chrono::milliseconds wait);

 private:
  friend class EngineLog;
  void push(const LogEntry& entry);
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<LogEntry> pending_;
};

// Safe to use from any thread.
class EngineLog {
 public:
  // Writes "LEVEL message" to standard error and hands the line to every subscription.
  void write(LogLevel level, const std::string& message);
  void info(const std::string& message) { write(LogLevel::info, message); }
  void error(const std::string& message) { write(LogLevel::error, message); }

  std::shared_ptr<LogSubscription> subscribe();
  void unsubscribe(const std::shared_ptr<LogSubscription>& subscription);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<LogSubscription>> subscriptions_;
};

}  // namespace kestrava::engine
