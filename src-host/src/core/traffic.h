// The bytes the engine carries: read each second from its controller (GET /traffic) while an
// engine that the host started runs, added up for this connection, today and this month,
// and kept in the data folder (data_folder::traffic_file) across engine and program restarts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "base/thread_annotations.h"
#include "core/controller_stream.h"
#include "core/engine_controller.h"
#include "core/records.h"
#include "platform/local_date.h"

namespace kestrava {

// "512 B/s", "80 KB/s", "1.2 MB/s", "3.0 GB/s": 1024 bytes to the KB, whole kilobytes below
// a megabyte, one decimal from there on.
std::string rate_text(std::uint64_t bytes_per_second);
// "↓1.2 MB/s ↑80 KB/s"
std::string speed_text(const TrafficCounts& speed);
// The status icon's line while connected: "已连接", then " · <node>" when a node is named and
// " · <speed_text>" once the speed is known.
std::string connected_line(const std::string& node, const std::optional<TrafficCounts>& speed);

class TrafficMeter {
 public:
  // `today` gives the date the day's and the month's totals belong to.
  explicit TrafficMeter(std::function<platform::LocalDate()> today = platform::local_date);
  // Stops reading (the totals are written one last time).
  ~TrafficMeter();
  TrafficMeter(const TrafficMeter&) = delete;
  TrafficMeter& operator=(const TrafficMeter&) = delete;

  // Keeps the totals in `data` from now on, starting from what the file there holds. A file
  // that cannot be read as the totals is moved aside (data_folder::damaged_traffic_file) and
  // counting starts from nothing. Nothing: the totals live in memory only.
  void keep_in(std::optional<std::filesystem::path> data) EXCLUDES(mu_);

  // Reads the traffic of the engine that `controller` belongs to, in place of any read
  // before; with `new_session` this connection's total starts from nothing.
  void follow(const EngineController& controller, bool new_session) EXCLUDES(follow_mu_, mu_);
  // Stops reading, forgets the speed and writes the totals. Nothing when not reading.
  void unfollow() EXCLUDES(follow_mu_, mu_);

  // One second's bytes, as the engine reported them: added to every total; the totals are
  // written when the last write is older than kWriteEvery. A new day or month starts its
  // total from nothing.
  void add(const TrafficCounts& second) EXCLUDES(mu_, listener_mu_);
  // Writes the totals now, if anything changed since the last write.
  Status write() EXCLUDES(mu_);

  // The speed (while reading and once a second was reported) and the totals.
  TrafficReport report() const EXCLUDES(mu_);

  // Hears every second added, on the thread that added it, with no lock held.
  void on_second(std::function<void()> listener) EXCLUDES(listener_mu_);

  static constexpr std::chrono::seconds kWriteEvery{5};

 private:
  // Today's key and this month's; the totals of a day or month gone start again.
  void roll_over() REQUIRES(mu_);
  Status write_locked() REQUIRES(mu_);

  const std::function<platform::LocalDate()> today_;

  Mutex follow_mu_ ACQUIRED_BEFORE(mu_);
  std::unique_ptr<ControllerStream> stream_ GUARDED_BY(follow_mu_);

  mutable Mutex mu_;
  std::optional<std::filesystem::path> file_ GUARDED_BY(mu_);
  std::optional<TrafficCounts> speed_ GUARDED_BY(mu_);
  TrafficCounts session_ GUARDED_BY(mu_);
  TrafficCounts today_counts_ GUARDED_BY(mu_);
  TrafficCounts month_counts_ GUARDED_BY(mu_);
  std::string day_ GUARDED_BY(mu_);
  std::string month_ GUARDED_BY(mu_);
  bool unwritten_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point written_at_ GUARDED_BY(mu_);

  Mutex listener_mu_;
  std::function<void()> listener_ GUARDED_BY(listener_mu_);
};

}  // namespace kestrava
