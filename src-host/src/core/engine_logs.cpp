#include "core/engine_logs.h"

#include <array>
#include <chrono>
#include <regex>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrava {

namespace {

constexpr const char* kBlot = "***";
// A line longer than this is cut: no log line of the engine's needs more.
constexpr std::size_t kMaxText = 4096;
constexpr std::array<std::string_view, 8> kLevels = {"trace", "debug", "info",  "warn",
                                                     "warning", "error", "fatal", "panic"};

const std::regex& field_pattern() {
  static const std::regex pattern(
      R"re(((?:password|passwd|token|secret|uuid|auth|private_key|pre_shared_key)["']?\s*[:=]\s*["']?)[^"'\s,;&}]+)re",
      std::regex::icase | std::regex::optimize);
  return pattern;
}

const std::regex& bearer_pattern() {
  static const std::regex pattern(R"re((bearer\s+)[^\s"',;]+)re",
                                  std::regex::icase | std::regex::optimize);
  return pattern;
}

const std::regex& credentials_pattern() {
  static const std::regex pattern(R"re((://)[^/\s@:]*:[^/\s@]*@)re", std::regex::optimize);
  return pattern;
}

const std::regex& subscription_pattern() {
  static const std::regex pattern(R"re((/sub/)[^\s?"'/]+)re", std::regex::optimize);
  return pattern;
}

}  // namespace

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
  if (text.size() > kMaxText) text.resize(kMaxText);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), kBlot);
    }
  }
  text = std::regex_replace(text, field_pattern(), std::string("$1") + kBlot);
  text = std::regex_replace(text, bearer_pattern(), std::string("$1") + kBlot);
  text = std::regex_replace(text, credentials_pattern(), std::string("$1") + kBlot + "@");
  text = std::regex_replace(text, subscription_pattern(), std::string("$1") + kBlot);
  return text;
}

EngineLogs::~EngineLogs() { unfollow(); }

bool EngineLogs::valid_level(std::string_view level) {
  for (std::string_view known : kLevels) {
    if (level == known) return true;
  }
  return false;
}

void EngineLogs::follow(const EngineController& controller) {
  MutexLock follow(follow_mu_);
  controller_ = controller;
  restart_locked();
}

void EngineLogs::unfollow() {
  MutexLock follow(follow_mu_);
  stream_.reset();
  controller_.reset();
}

void EngineLogs::set_level(const std::string& level) {
  MutexLock follow(follow_mu_);
  {
    MutexLock lock(mu_);
    if (level == level_) return;
    level_ = level;
  }
  if (controller_) restart_locked();
}

std::string EngineLogs::level() const {
  MutexLock lock(mu_);
  return level_;
}

void EngineLogs::restart_locked() {
  stream_.reset();
  std::string target;
  {
    MutexLock lock(mu_);
    secret_ = controller_->secret;
    target = "/logs?level=" + level_;
  }
  stream_ = std::make_unique<ControllerStream>(*controller_, target,
                                               [this](const std::string& line) { take(line); });
}

void EngineLogs::take(const std::string& stream_line) {
  const nlohmann::json entry = nlohmann::json::parse(stream_line, nullptr, false);
  if (!entry.is_object() || !entry.contains("type") || !entry["type"].is_string() ||
      !entry.contains("payload") || !entry["payload"].is_string()) {
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  MutexLock lock(mu_);
  LogLine line{++last_seq_, now, redacted(entry["type"].get<std::string>()),
               redacted(entry["payload"].get<std::string>(), {secret_})};
  if (lines_.size() < kKept) {
    lines_.push_back(std::move(line));
  } else {
    lines_[first_] = std::move(line);
    first_ = (first_ + 1) % kKept;
  }
}

std::vector<LogLine> EngineLogs::after(std::uint64_t seq) const {
  MutexLock lock(mu_);
  std::vector<LogLine> out;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const LogLine& line = lines_[(first_ + i) % lines_.size()];
    if (line.seq > seq) out.push_back(line);
  }
  return out;
}

}  // namespace kestrava
