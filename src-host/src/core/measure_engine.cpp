#include "core/measure_engine.h"

#include <chrono>
#include <thread>

#include "core/engine_config_check.h"
#include "core/engine_start.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrava {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kEndedWait{2000};
constexpr std::chrono::milliseconds kAskLimit{500};
constexpr std::chrono::milliseconds kAskPause{20};

void copy_member(const json& from, json& to, const char* key) {
  if (from.is_object() && from.contains(key)) to[key] = from.at(key);
}

}  // namespace

Result<json> measure_engine_document(const std::string& config_json, const fs::path& dir,
                                     const EngineController& controller) {
  Result<json> page = check_engine_config(config_json, dir);
  if (!page.ok()) return page.status();
  json document = json::object();
  document["log"] = {{"disabled", true}};
  copy_member(*page, document, "outbounds");
  copy_member(*page, document, "endpoints");
  if (page->contains("dns") && page->at("dns").is_object()) {
    // The DNS rules go: they may name rule sets of the route, which is not there.
    json dns = json::object();
    for (const char* key : {"servers", "final", "strategy"}) copy_member(page->at("dns"), dns, key);
    document["dns"] = std::move(dns);
  }
  if (page->contains("route") && page->at("route").is_object() &&
      page->at("route").contains("default_domain_resolver")) {
    document["route"] = {
        {"default_domain_resolver", page->at("route").at("default_domain_resolver")}};
  }
  put_controller(document, controller);
  Result<json> checked = check_engine_config(engine_config_text(document), dir);
  if (!checked.ok()) return checked.status();
  return checked;
}

MeasureEngine::MeasureEngine(platform::ChildProcess process, fs::path file)
    : process_(std::move(process)), file_(std::move(file)) {}

MeasureEngine::~MeasureEngine() {
  process_.terminate();
  process_.wait_until_ended(kEndedWait);
  platform::remove_if_present(file_);
}

Result<std::unique_ptr<MeasureEngine>> start_measure_engine(const HostEnv& env,
                                                            const json& document,
                                                            const fs::path& file,
                                                            const EngineController& controller) {
  Result<EngineLocation> engine = find_engine(env);
  if (!engine.ok()) return engine.status();
  const fs::path dir = file.parent_path();
  if (Status s = platform::create_private_dirs(dir); !s.ok()) {
    return s.prefixed("create the measuring engine's folder");
  }
  if (Status s = platform::write_whole_file(file, engine_config_text(document)); !s.ok()) {
    platform::remove_if_present(file);
    return s.prefixed("write the measuring engine's configuration");
  }
  Result<platform::ChildProcess> started =
      platform::spawn_quiet(engine->program, {"run", "-c", platform::path_to_utf8(file)}, dir);
  if (!started.ok()) {
    platform::remove_if_present(file);
    return Status::Error("failed to start sing-box (" + engine->shown + "): " + started.message());
  }
  auto running = std::make_unique<MeasureEngine>(std::move(started).value(), file);
  const auto deadline = std::chrono::steady_clock::now() + env.controller_limit;
  for (;;) {
    if (std::optional<std::string> ended = running->exit_text()) {
      return Status::Error("the measuring engine ended during start-up (" + *ended + ")");
    }
    if (controller_answers(controller, kAskLimit)) return running;
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Error("the measuring engine's controller did not answer within " +
                           std::to_string(env.controller_limit.count()) + " ms");
    }
    std::this_thread::sleep_for(kAskPause);
  }
}

}  // namespace kestrava
