/*
 * Measures a list of tags on a coordinator thread and a set of worker threads. start() launches
 * coordinate(), which obtains the probe, starts the workers and passes results to the sink in
 * timed batches; the workers loop in work(), taking tags from next() and adding answers to
 * gathered_. Queues, counters and flags are shared under mu_, and changed_ signals their changes
 * to workers, coordinator and waiters alike. No lock is held during a probe or a sink call, and
 * finished_ is set only after the last batch.
 */
#include "core/measure_run.h"

#include <random>
#include <system_error>
#include <utility>

namespace kestrava {

namespace {

// A few milliseconds between the starts of one worker's requests, so that a bound's worth of
// connections does not open in the same instant.
constexpr int kJitterMaxMs = 4;

std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool failed(MeasureOutcome outcome) {
  return outcome == MeasureOutcome::kTimeout || outcome == MeasureOutcome::kError;
}

}  // namespace

// The bound is shared, so the latest value applies to other runs too. Lowering it cancels nothing:
// with 20 places in use and a new capacity of 8, acquire() lets nobody in until the count is down
// to 7.
void MeasureSlots::set_capacity(int capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  // Below 1, acquire() could never succeed and workers would wait for good.
  capacity_ = capacity < 1 ? 1 : capacity;
  freed_.notify_all();
}

void MeasureSlots::acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return in_use_ < capacity_; });
  ++in_use_;
}

void MeasureSlots::release() {
  std::lock_guard<std::mutex> lock(mu_);
  --in_use_;
  freed_.notify_all();
}

MeasureRun::MeasureRun(std::uint64_t id, std::vector<std::string> tags, MeasureRunSettings settings,
                       MeasurePrepare prepare, MeasureSink sink, MeasureSlots& slots)
    : id_(id),
      settings_(settings),
      prepare_(std::move(prepare)),
      sink_(std::move(sink)),
      slots_(slots),
      waiting_(std::make_move_iterator(tags.begin()), std::make_move_iterator(tags.end())) {}

Result<std::shared_ptr<MeasureRun>> MeasureRun::start(std::uint64_t id,
                                                      std::vector<std::string> tags,
                                                      MeasureRunSettings settings,
                                                      MeasurePrepare prepare, MeasureSink sink,
                                                      MeasureSlots& slots) {
  std::shared_ptr<MeasureRun> run(
      new MeasureRun(id, std::move(tags), settings, std::move(prepare), std::move(sink), slots));
  try {
    // The thread gets a raw pointer, since a shared one would keep the run alive from its own
    // thread; the destructor joins, so the pointer stays valid.
    run->coordinator_ = std::thread([raw = run.get()] { raw->coordinate(); });
  } catch (const std::system_error& e) {
    return Status::Error(std::string("start the measuring thread: ") + e.what());
  }
  return run;
}

MeasureRun::~MeasureRun() {
  stop();
  if (coordinator_.joinable()) coordinator_.join();
}

void MeasureRun::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  waiting_.clear();
  retry_.clear();
  changed_.notify_all();
}

bool MeasureRun::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

void MeasureRun::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return finished_; });
}

void MeasureRun::coordinate() {
  Result<MeasureProbe> probe = prepare_();
  std::string error;
  std::vector<Measurement> last;
  if (!probe.ok()) {
    error = probe.message();
    std::lock_guard<std::mutex> lock(mu_);
    const std::int64_t now = unix_ms();
    for (std::string& tag : waiting_) {
      last.push_back({std::move(tag), MeasureOutcome::kError, std::nullopt, now});
    }
    waiting_.clear();
  } else {
    probe_ = std::move(probe).value();
    const int wanted = std::min<int>(settings_.concurrency, static_cast<int>(waiting_.size()));
    slots_.set_capacity(settings_.concurrency);
    for (int i = 0; i < wanted; ++i) {
      try {
        // Workers get different seeds so that their pauses differ: run 2 gives 15838, 15839 and so
        // on.
        workers_.emplace_back([this, i] { work(static_cast<unsigned>(id_ * 7919 + i)); });
        std::lock_guard<std::mutex> lock(mu_);
        ++workers_left_;
      } catch (const std::system_error&) {
        break;  // fewer workers: slower, not wrong
      }
    }
    std::unique_lock<std::mutex> lock(mu_);
    if (workers_.empty() && !waiting_.empty()) {
      error = "no thread could be made to measure";
      const std::int64_t now = unix_ms();
      for (std::string& tag : waiting_) {
        last.push_back({std::move(tag), MeasureOutcome::kError, std::nullopt, now});
      }
      waiting_.clear();
    }
    while (workers_left_ > 0) {
      // Arriving results do not end this wait, as its condition looks only at the workers; a batch
      // goes out once batch_every has passed.
      changed_.wait_for(lock, settings_.batch_every, [this] { return workers_left_ == 0; });
      if (workers_left_ == 0) break;
      if (gathered_.empty()) continue;
      // Taken out under the lock and sent without it, so that workers can add results while the
      // sink runs.
      std::vector<Measurement> batch = std::exchange(gathered_, {});
      lock.unlock();
      sink_(id_, std::move(batch), false, {});
      lock.lock();
    }
    std::vector<Measurement> rest = std::exchange(gathered_, {});
    last.insert(last.end(), std::make_move_iterator(rest.begin()),
                std::make_move_iterator(rest.end()));
  }
  for (std::thread& worker : workers_) worker.join();
  // What measured goes before the last batch: a private engine has ended by then.
  probe_ = nullptr;
  prepare_ = nullptr;
  sink_(id_, std::move(last), true, error);
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  changed_.notify_all();
}

bool MeasureRun::next(std::unique_lock<std::mutex>& lock, std::string& tag, bool& retry) {
  for (;;) {
    if (stopped_) return false;
    if (!waiting_.empty()) {
      tag = std::move(waiting_.front());
      waiting_.pop_front();
      ++first_in_flight_;
      retry = false;
      return true;
    }
    // Second tries start only when no first try is waiting or in flight. With three failures and a
    // limit of 2, two are taken and the third waits until either ends.
    if (first_in_flight_ == 0 && !retry_.empty() && retry_in_flight_ < kRetryConcurrency) {
      tag = std::move(retry_.front());
      retry_.pop_front();
      ++retry_in_flight_;
      retry = true;
      return true;
    }
    // An empty queue is not yet the end: a first try still in flight may fail and add to retry_,
    // so the worker waits for it.
    if (retry_.empty() && first_in_flight_ == 0 && retry_in_flight_ == 0) return false;
    changed_.wait(lock);
  }
}

void MeasureRun::work(unsigned seed) {
  std::minstd_rand jitter(seed);
  std::uniform_int_distribution<int> pause(1, kJitterMaxMs);
  std::unique_lock<std::mutex> lock(mu_);
  std::string tag;
  bool retry = false;
  while (next(lock, tag, retry)) {
    lock.unlock();
    // The pause comes before acquire(), so that it does not use up a shared place.
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(jitter)));
    slots_.acquire();
    const DelayAnswer answer = probe_(tag, settings_.timeout_ms);
    slots_.release();
    lock.lock();
    (retry ? retry_in_flight_ : first_in_flight_) -= 1;
    // A first failure is queued and not reported. After stop() nobody would take it from retry_,
    // so it is reported as it is.
    if (!retry && !stopped_ && failed(answer.outcome)) {
      retry_.push_back(std::move(tag));
    } else {
      gathered_.push_back({std::move(tag), answer.outcome, answer.delay_ms, unix_ms()});
    }
    changed_.notify_all();
  }
  --workers_left_;
  changed_.notify_all();
}

}  // namespace kestrava
