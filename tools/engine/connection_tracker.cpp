#include "connection_tracker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>

namespace kestrava::engine {
namespace {

// A random (version 4) UUID, the form sing-box gives connection ids.
std::string new_uuid(std::mt19937_64& random) {
  std::uint64_t hi = random(), lo = random();
  hi = (hi & ~0xF000ULL) | 0x4000ULL;
  lo = (lo & ~(0xC000ULL << 48)) | (0x8000ULL << 48);
  char text[37];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFULL));
  return text;
}

// RFC 3339 with the fraction Go writes (trailing zeros dropped), in UTC.
std::string rfc3339(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::time_t whole = seconds.count();
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char head[32];
  std::strftime(head, sizeof head, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string out = head;
  if (nanos > 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%09lld", static_cast<long long>(nanos));
    std::string f = fraction;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

}  // namespace

TrackedConnection::TrackedConnection(std::string id, ConnectionInfo info,
                                     std::function<void()> close)
    : id_(std::move(id)),
      info_(std::move(info)),
      start_(std::chrono::system_clock::now()),
      close_(std::move(close)) {}

nlohmann::json TrackedConnection::to_json() const {
  // sing-box lists the chain from the carrier back to the outbound the route chose.
  std::vector<std::string> chains(info_.chain.rbegin(), info_.chain.rend());
  return {
      {"id", id_},
      {"metadata",
       {{"network", "tcp"},
        {"type", info_.inbound},
        {"sourceIP", info_.source_ip},
        {"destinationIP", info_.destination_ip},
        {"sourcePort", std::to_string(info_.source_port)},
        {"destinationPort", std::to_string(info_.destination_port)},
        {"host", info_.host},
        {"dnsMode", "normal"},
        {"processPath", ""}}},
      {"upload", upload.load()},
      {"download", download.load()},
      {"start", rfc3339(start_)},
      {"chains", chains},
      {"rule", "final"},
      {"rulePayload", ""},
  };
}

std::shared_ptr<TrackedConnection> ConnectionTracker::open(ConnectionInfo info,
                                                           std::function<void()> close) {
  std::lock_guard lock(mutex_);
  auto c =
      std::make_shared<TrackedConnection>(new_uuid(random_), std::move(info), std::move(close));
  open_.emplace(c->id(), c);
  return c;
}

void ConnectionTracker::forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  open_.erase(id);
}

void ConnectionTracker::count_upload(TrackedConnection& c, std::size_t n) {
  c.upload += n;
  upload_total_ += n;
}

void ConnectionTracker::count_download(TrackedConnection& c, std::size_t n) {
  c.download += n;
  download_total_ += n;
}

std::vector<std::shared_ptr<TrackedConnection>> ConnectionTracker::list() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<TrackedConnection>> all;
  for (const auto& [id, c] : open_) all.push_back(c);
  return all;
}

nlohmann::json ConnectionTracker::snapshot() const {
  auto connections = nlohmann::json::array();
  for (const auto& c : list()) connections.push_back(c->to_json());
  return {{"downloadTotal", download_total_.load()},
          {"uploadTotal", upload_total_.load()},
          {"connections", std::move(connections)},
          {"memory", resident_memory()}};
}

bool ConnectionTracker::close(const std::string& id) {
  std::shared_ptr<TrackedConnection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = open_.find(id);
    if (it == open_.end()) return false;
    c = it->second;
  }
  c->close();
  return true;
}

void ConnectionTracker::close_all() {
  for (const auto& c : list()) c->close();
}

std::uint64_t resident_memory() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace kestrava::engine
