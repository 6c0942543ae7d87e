#include "core/measure_desk.h"

#include <algorithm>
#include <utility>

#include "base/data_folder.h"
#include "core/measure_engine.h"

namespace kestrava {

MeasureDesk::~MeasureDesk() {
  std::vector<std::shared_ptr<MeasureRun>> runs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    runs = std::move(runs_);
  }
  for (const auto& run : runs) run->stop();
  runs.clear();  // each run's end waits for its threads
}

Result<Reply> MeasureDesk::measure(AppState& state, const HostEnv& env, const MeasureReq& req) {
  MeasurePrepare prepare;
  const char* through = "engine";
  std::lock_guard<std::mutex> lock(mu_);
  const std::uint64_t id = last_id_ + 1;
  if (std::optional<EngineController> running = state.engine_controller()) {
    prepare = [controller = *running, url = req.url]() -> Result<MeasureProbe> {
      return MeasureProbe([controller, url](const std::string& tag, int timeout_ms) {
        return ask_delay(controller, tag, url, timeout_ms);
      });
    };
  } else {
    through = "test-engine";
    if (req.config_json.empty()) {
      return Status::Error(
          "nothing to measure through: no engine that this program started runs, and no "
          "configuration was sent");
    }
    const std::optional<std::filesystem::path> data = env.data_dir();
    if (!data) return Status::Error("unknown path");
    Result<EngineController> controller = new_controller();
    if (!controller.ok()) return controller.status().prefixed("open the engine's controller");
    Result<nlohmann::json> document =
        measure_engine_document(req.config_json, data_folder::measure_dir(*data), *controller);
    if (!document.ok()) return document.status();
    prepare = [env, document = std::move(document).value(),
               file = data_folder::measure_config_file(*data, id), controller = *controller,
               url = req.url]() -> Result<MeasureProbe> {
      Result<std::unique_ptr<MeasureEngine>> started =
          start_measure_engine(env, document, file, controller);
      if (!started.ok()) return started.status();
      std::shared_ptr<MeasureEngine> engine = std::move(started).value();
      return MeasureProbe([engine, controller, url](const std::string& tag, int timeout_ms) {
        return ask_delay(controller, tag, url, timeout_ms);
      });
    };
  }
  for (const auto& run : runs_) run->stop();
  runs_.erase(
      std::remove_if(runs_.begin(), runs_.end(), [](const auto& run) { return run->finished(); }),
      runs_.end());
  MeasureRunSettings settings;
  settings.timeout_ms = req.timeout_ms;
  settings.concurrency = req.concurrency;
  Result<std::shared_ptr<MeasureRun>> run = MeasureRun::start(
      id, req.tags, settings, std::move(prepare),
      [&state](std::uint64_t run_id, std::vector<Measurement> results, bool done,
               const std::string& error) {
        state.host_event(measure_results_event(run_id, results, done, error));
      },
      slots_);
  if (!run.ok()) return run.status();
  last_id_ = id;
  runs_.push_back(std::move(run).value());
  Reply reply = Reply::object();
  reply["run"] = id;
  reply["through"] = through;
  return reply;
}

Reply MeasureDesk::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  Reply reply = Reply::object();
  reply["run"] = nullptr;
  if (!runs_.empty() && !runs_.back()->finished()) {
    runs_.back()->stop();
    reply["run"] = runs_.back()->id();
  }
  return reply;
}

}  // namespace kestrava
