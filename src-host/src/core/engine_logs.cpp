#include "core/engine_logs.h"

#include <array>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

namespace kestrava {

namespace {

constexpr const char* kBlot = "***";
// A line longer than this is cut: no log line of the engine's needs more.
constexpr std::size_t kMaxText = 4096;
constexpr std::array<std::string_view, 8> kLevels = {"trace",   "debug", "info",  "warn",
                                                     "warning", "error", "fatal", "panic"};

constexpr std::array<std::string_view, 8> kSecretFields = {
    "password", "passwd", "token", "secret", "uuid", "auth", "private_key", "pre_shared_key"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where `word` occurs in `text` from `from` on, in any letter case.
std::size_t find_word(const std::string& text, std::string_view word, std::size_t from) {
  for (std::size_t at = from; at + word.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < word.size() && lower(text[at + i]) == word[i]) ++i;
    if (i == word.size()) return at;
  }
  return std::string::npos;
}

// Replaces the value that starts at `at` (up to the first of `ends`, white space or a quote)
// with the blot; returns where the text goes on after it.
std::size_t blot_value(std::string& text, std::size_t at, std::string_view ends) {
  std::size_t end = at;
  while (end < text.size() && !is_space(text[end]) && !is_quote(text[end]) &&
         ends.find(text[end]) == std::string_view::npos) {
    ++end;
  }
  if (end == at) return at;
  text.replace(at, end - at, kBlot);
  return at + std::string_view(kBlot).size();
}

// "password=x", "\"token\": \"x\"", "Secret: x": the value after a field of a secret's name.
void blot_fields(std::string& text) {
  for (std::string_view field : kSecretFields) {
    for (std::size_t at = find_word(text, field, 0); at != std::string::npos;
         at = find_word(text, field, at + 1)) {
      std::size_t i = at + field.size();
      if (i < text.size() && is_quote(text[i])) ++i;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i >= text.size() || (text[i] != ':' && text[i] != '=')) continue;
      ++i;
      while (i < text.size() && is_space(text[i])) ++i;
      if (i < text.size() && is_quote(text[i])) ++i;
      blot_value(text, i, ",;&}");
    }
  }
}

// "Bearer x"
void blot_bearer(std::string& text) {
  for (std::size_t at = find_word(text, "bearer", 0); at != std::string::npos;
       at = find_word(text, "bearer", at + 1)) {
    std::size_t i = at + 6;
    if (i >= text.size() || !is_space(text[i])) continue;
    while (i < text.size() && is_space(text[i])) ++i;
    blot_value(text, i, ",;");
  }
}

// "scheme://user:password@host" becomes "scheme://***@host".
void blot_credentials(std::string& text) {
  for (std::size_t at = text.find("://"); at != std::string::npos; at = text.find("://", at + 1)) {
    const std::size_t from = at + 3;
    std::size_t i = from;
    bool colon = false;
    while (i < text.size() && text[i] != '/' && text[i] != '@' && !is_space(text[i])) {
      colon = colon || text[i] == ':';
      ++i;
    }
    if (i < text.size() && text[i] == '@' && colon) text.replace(from, i - from, kBlot);
  }
}

// ".../sub/<token>" becomes ".../sub/***".
void blot_subscription(std::string& text) {
  for (std::size_t at = text.find("/sub/"); at != std::string::npos;
       at = text.find("/sub/", at + 1)) {
    blot_value(text, at + 5, "?/");
  }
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
  blot_fields(text);
  blot_bearer(text);
  blot_credentials(text);
  blot_subscription(text);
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
