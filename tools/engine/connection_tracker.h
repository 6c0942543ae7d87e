// The connections the engine holds and the bytes it has carried, as the controller shows
// them (sing-box's /connections and /traffic).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestrava::engine {

struct ConnectionInfo {
  std::string inbound;  // "mixed/<tag>"
  std::string source_ip;
  std::uint16_t source_port = 0;
  std::string destination_ip;  // empty when the client named the destination
  std::string host;            // the name the client gave, else empty
  std::uint16_t destination_port = 0;
  std::vector<std::string> chain;  // from the route's first tag to the carrier
};

class TrackedConnection {
 public:
  TrackedConnection(std::string id, ConnectionInfo info, std::function<void()> close);
  const std::string& id() const { return id_; }
  // Asks the connection to close; it leaves the tracker once its sockets are closed.
  void close() const { close_(); }
  nlohmann::json to_json() const;

  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};

 private:
  std::string id_;
  ConnectionInfo info_;
  std::chrono::system_clock::time_point start_;
  std::function<void()> close_;
};

struct TrafficTotals {
  std::uint64_t up = 0;
  std::uint64_t down = 0;
};

// Safe to use from any thread.
class ConnectionTracker {
 public:
  // Registers a connection; `close` must be callable from any thread.
  std::shared_ptr<TrackedConnection> open(ConnectionInfo info, std::function<void()> close);
  void forget(const std::string& id);

  void count_upload(TrackedConnection& c, std::size_t n);
  void count_download(TrackedConnection& c, std::size_t n);
  TrafficTotals totals() const { return {upload_total_.load(), download_total_.load()}; }

  // {downloadTotal, uploadTotal, connections, memory}, memory being the process's resident
  // size in bytes.
  nlohmann::json snapshot() const;
  // Closes the connection of that id; false when there is none.
  bool close(const std::string& id);
  void close_all();

 private:
  std::vector<std::shared_ptr<TrackedConnection>> list() const;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<TrackedConnection>> open_;
  std::mt19937_64 random_{std::random_device{}()};  // for the ids, under `mutex_`
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

// Bytes of the process's resident memory, from /proc.
std::uint64_t resident_memory();

}  // namespace kestrava::engine
