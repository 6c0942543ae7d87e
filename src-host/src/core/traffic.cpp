/*
 * Adds up the bytes an engine reports each second, keeps the totals in a JSON file and words
 * speeds for display. follow() opens a stream whose lines are parsed by second_of and counted by
 * add(), which updates the totals under mu_, writes them from time to time and then calls the
 * listener. follow_mu_ guards the stream and is taken before mu_; the stream is replaced or
 * dropped without mu_ held, because its callback takes that lock.
 */
#include "core/traffic.h"

#include <cstdio>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/data_folder.h"
#include "core/json_file.h"
#include "platform/files.h"

namespace kestrava {

namespace {

using nlohmann::json;

constexpr const char* kTrafficTarget = "/traffic";
constexpr std::uint64_t kKilo = 1024;

std::string one_decimal(std::uint64_t bytes, std::uint64_t unit, const char* name) {
  // Tenths, rounded half up, so that 1.25 MB/s reads 1.3 MB/s.
  const std::uint64_t tenths = (bytes * 10 + unit / 2) / unit;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%llu %s", static_cast<unsigned long long>(tenths / 10),
                static_cast<unsigned long long>(tenths % 10), name);
  return text;
}

std::optional<TrafficCounts> counts_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto up = value.find("up");
  const auto down = value.find("down");
  // Negative numbers and fractions are refused, and one bad member refuses the pair, so that half
  // a count is never added.
  if (up == value.end() || down == value.end() || !up->is_number_unsigned() ||
      !down->is_number_unsigned()) {
    return std::nullopt;
  }
  return TrafficCounts{up->get<std::uint64_t>(), down->get<std::uint64_t>()};
}

std::optional<std::string> text_of(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

json counts_json(const TrafficCounts& counts, const char* key = nullptr,
                 const std::string& label = {}) {
  json out = json::object();
  if (key != nullptr) out[key] = label;
  out["up"] = counts.up;
  out["down"] = counts.down;
  return out;
}

void add_to(TrafficCounts& total, const TrafficCounts& more) {
  total.up += more.up;
  total.down += more.down;
}

// One line of the engine's traffic stream: {"up":N,"down":N}; anything else is skipped.
std::optional<TrafficCounts> second_of(const std::string& line) {
  // Parsing without exceptions turns malformed text into a discarded value, which is not an object
  // and so yields nothing.
  return counts_of(json::parse(line, nullptr, false));
}

}  // namespace

std::string rate_text(std::uint64_t bytes_per_second) {
  if (bytes_per_second < kKilo) return std::to_string(bytes_per_second) + " B/s";
  if (bytes_per_second < kKilo * kKilo) {
    // Whole kilobytes are cut, not rounded: 2047 bytes read 1 KB/s.
    return std::to_string(bytes_per_second / kKilo) + " KB/s";
  }
  if (bytes_per_second < kKilo * kKilo * kKilo) {
    return one_decimal(bytes_per_second, kKilo * kKilo, "MB/s");
  }
  return one_decimal(bytes_per_second, kKilo * kKilo * kKilo, "GB/s");
}

std::string speed_text(const TrafficCounts& speed) {
  return "↓" + rate_text(speed.down) + " ↑" + rate_text(speed.up);
}

std::string connected_line(const std::string& node, const std::optional<TrafficCounts>& speed) {
  std::string line = "已连接";
  if (!node.empty()) line += " · " + node;
  if (speed) line += " · " + speed_text(*speed);
  return line;
}

TrafficMeter::TrafficMeter(std::function<platform::LocalDate()> today) : today_(std::move(today)) {}

TrafficMeter::~TrafficMeter() { unfollow(); }

void TrafficMeter::keep_in(std::optional<std::filesystem::path> data) {
  MutexLock lock(mu_);
  file_.reset();
  if (!data) return;
  const std::filesystem::path file = data_folder::traffic_file(*data);
  std::error_code ec;
  const bool present = std::filesystem::exists(file, ec);
  // A missing file is no damage: nothing is moved aside, and the totals already in memory go on
  // into the new file.
  const json kept = present ? read_json_file(file) : json::object();
  std::optional<TrafficCounts> session, today, month;
  std::optional<std::string> day, month_key;
  if (kept.is_object()) {
    session = counts_of(kept.value("session", json()));
    today = counts_of(kept.value("today", json()));
    month = counts_of(kept.value("month", json()));
    // at() cannot throw here: counts_of gave a value only because the member exists and is an
    // object.
    if (today) day = text_of(kept.at("today"), "date");
    if (month) month_key = text_of(kept.at("month"), "month");
  }
  // All five parts or none: a file that lacks one date is treated as damaged as a whole.
  if (session && today && month && day && month_key) {
    session_ = *session;
    today_counts_ = *today;
    month_counts_ = *month;
    day_ = *day;
    month_ = *month_key;
  } else if (present) {
    // Not the totals: kept aside for whoever wants to look, and counting starts again.
    std::filesystem::rename(file, data_folder::damaged_traffic_file(*data), ec);
    // A file that cannot be moved aside is removed instead.
    if (ec) std::filesystem::remove(file, ec);
  }
  file_ = file;
  // The file may date from an earlier day: yesterday's total is then cleared, while the month's
  // stays if the month is the same.
  roll_over();
}

void TrafficMeter::follow(const EngineController& controller, bool new_session) {
  MutexLock follow(follow_mu_);
  stream_.reset();
  {
    MutexLock lock(mu_);
    speed_.reset();
    // Without a new session the connection's total goes on, as across a restart of its engine.
    if (new_session) {
      session_ = {};
      unwritten_ = true;
    }
  }
  stream_ = std::make_unique<ControllerStream>(controller, kTrafficTarget,
                                               [this](const std::string& line) {
                                                 if (auto second = second_of(line)) add(*second);
                                               });
}

void TrafficMeter::unfollow() {
  MutexLock follow(follow_mu_);
  if (!stream_) return;
  stream_.reset();
  MutexLock lock(mu_);
  speed_.reset();
  (void)write_locked();
}

void TrafficMeter::add(const TrafficCounts& second) {
  {
    MutexLock lock(mu_);
    // Before the second is added, so that the first one after midnight counts for the new day.
    roll_over();
    speed_ = second;
    add_to(session_, second);
    add_to(today_counts_, second);
    add_to(month_counts_, second);
    unwritten_ = true;
    if (std::chrono::steady_clock::now() - written_at_ >= kWriteEvery) (void)write_locked();
  }
  // Copied under its own lock and called with none held, so that the listener may call report() or
  // on_second() without a deadlock.
  std::function<void()> listener;
  {
    MutexLock lock(listener_mu_);
    listener = listener_;
  }
  if (listener) listener();
}

Status TrafficMeter::write() {
  MutexLock lock(mu_);
  return write_locked();
}

TrafficReport TrafficMeter::report() const {
  MutexLock lock(mu_);
  return {speed_, session_, today_counts_, month_counts_};
}

void TrafficMeter::on_second(std::function<void()> listener) {
  MutexLock lock(listener_mu_);
  listener_ = std::move(listener);
}

void TrafficMeter::roll_over() {
  const platform::LocalDate date = today_();
  const std::string day = platform::day_key(date);
  const std::string month = platform::month_key(date);
  // Day and month are compared separately: from the 30th to the 31st only the day's total
  // restarts, from the 31st to the 1st both do. The connection's total is untouched by dates.
  if (day != day_) {
    day_ = day;
    today_counts_ = {};
    unwritten_ = true;
  }
  if (month != month_) {
    month_ = month;
    month_counts_ = {};
    unwritten_ = true;
  }
}

Status TrafficMeter::write_locked() {
  if (!file_ || !unwritten_) return Status::OK();
  if (Status s = platform::create_private_dirs(file_->parent_path()); !s.ok()) return s;
  json document = json::object();
  document["session"] = counts_json(session_);
  document["today"] = counts_json(today_counts_, "date", day_);
  document["month"] = counts_json(month_counts_, "month", month_);
  Status written = write_json_file(*file_, document);
  // Noted even when the write failed, so that add() tries again after kWriteEvery and not with
  // each second; unwritten_ stays set until a write succeeds.
  written_at_ = std::chrono::steady_clock::now();
  if (written.ok()) unwritten_ = false;
  return written;
}

}  // namespace kestrava
