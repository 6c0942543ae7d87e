// One run of latency measurements over a list of nodes: a bounded number of requests in
// flight, the page's order first, a second try for the nodes that failed, and the results
// handed on in batches by time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "core/engine_controller.h"
#include "core/records.h"

namespace kestrava {

// Measures one node within `timeout_ms`.
using MeasureProbe = std::function<DelayAnswer(const std::string& tag, int timeout_ms)>;
// Finds what measures (the running engine's controller, or a private engine it starts).
// Runs on the run's own thread before the first request; what it returns is dropped once
// the last request has ended, before the run's last batch, so a private engine it holds is
// gone by then. A failure ends the run: every tag counts as an error.
using MeasurePrepare = std::function<Result<MeasureProbe>()>;
// Receives a batch: the run's id, the results, whether the run is over, and why it could not
// measure at all (empty when it could).
using MeasureSink = std::function<void(std::uint64_t run, std::vector<Measurement> results,
                                       bool done, const std::string& error)>;

// The requests in flight at once, over every run that shares it: a run that replaces another
// waits for the other's last requests to free their places.
class MeasureSlots {
 public:
  void set_capacity(int capacity);
  void acquire();
  void release();

 private:
  std::mutex mu_;
  std::condition_variable freed_;
  int capacity_ = 1;
  int in_use_ = 0;
};

struct MeasureRunSettings {
  int timeout_ms = 5000;
  // Requests in flight in the first pass; the second try of the nodes that failed has at
  // most kRetryConcurrency.
  int concurrency = 32;
  // How often the results gathered so far are handed on.
  std::chrono::milliseconds batch_every{150};
};
inline constexpr int kRetryConcurrency = 2;

// A node that fails (timeout or error) in the first pass is tried once more after it, and
// only the second answer counts. Workers: as many threads as the bound (no more than there
// are tags), whatever the number of tags.
class MeasureRun {
 public:
  // Starts at once; the results reach `sink` from the run's own thread. `slots` must outlive
  // the run.
  static Result<std::shared_ptr<MeasureRun>> start(std::uint64_t id, std::vector<std::string> tags,
                                                   MeasureRunSettings settings,
                                                   MeasurePrepare prepare, MeasureSink sink,
                                                   MeasureSlots& slots);
  // Stops and waits for the run's threads.
  ~MeasureRun();
  MeasureRun(const MeasureRun&) = delete;
  MeasureRun& operator=(const MeasureRun&) = delete;

  std::uint64_t id() const { return id_; }
  // Drops the nodes still waiting; the requests in flight end as they do, and the last batch
  // (done) follows them.
  void stop();
  // The last batch has been handed on.
  bool finished() const;
  // Waits until then.
  void wait();

 private:
  MeasureRun(std::uint64_t id, std::vector<std::string> tags, MeasureRunSettings settings,
             MeasurePrepare prepare, MeasureSink sink, MeasureSlots& slots);
  void coordinate();
  void work(unsigned seed);
  // Under mu_: the next tag for a worker, and whether it is a second try; false: none left
  // for this worker.
  bool next(std::unique_lock<std::mutex>& lock, std::string& tag, bool& retry);

  const std::uint64_t id_;
  const MeasureRunSettings settings_;
  MeasurePrepare prepare_;
  MeasureSink sink_;
  MeasureSlots& slots_;
  MeasureProbe probe_;  // set before the workers start, dropped after they end

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> waiting_;
  std::deque<std::string> retry_;
  int first_in_flight_ = 0;
  int retry_in_flight_ = 0;
  int workers_left_ = 0;
  bool stopped_ = false;
  bool finished_ = false;
  std::vector<Measurement> gathered_;

  std::thread coordinator_;
  std::vector<std::thread> workers_;
};

}  // namespace kestrava
