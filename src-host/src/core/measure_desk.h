// Where the measure_nodes and stop_measure commands meet: the one run under way, the runs
// it replaced until their last requests end, and the places in flight that they share.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"
#include "core/measure_run.h"
#include "core/records.h"

namespace kestrava {

class MeasureDesk {
 public:
  MeasureDesk() = default;
  // Stops every run and waits for them (their private engines end with them).
  ~MeasureDesk();
  MeasureDesk(const MeasureDesk&) = delete;
  MeasureDesk& operator=(const MeasureDesk&) = delete;

  // Starts a run over `req.tags` and answers at once {"run":<id>,"through":"engine"} while
  // an engine runs with a controller the host opened, else {"run":<id>,"through":
  // "test-engine"}: a private engine built from req.config_json (refused when none was
  // sent, or when the check refuses it). The run under way is stopped first: its waiting
  // nodes are dropped, its requests in flight end and count for it. The results go to
  // state.host_event as measure_results_event texts.
  Result<Reply> measure(AppState& state, const HostEnv& env, const MeasureReq& req);

  // Stops the run under way: its waiting nodes are dropped and its last batch (done) follows
  // its requests in flight. Answers {"run":<id>} for the run it stopped, or {"run":null}.
  Reply stop();

 private:
  std::mutex mu_;
  MeasureSlots slots_;  // before the runs: they use it until they end
  std::uint64_t last_id_ = 0;
  // The run under way last; the ones before it until they end.
  std::vector<std::shared_ptr<MeasureRun>> runs_;
};

}  // namespace kestrava
