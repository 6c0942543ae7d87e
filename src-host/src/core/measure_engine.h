// The private engine that measures the nodes while no engine runs: built from the page's
// configuration, it has the document's nodes and nothing that listens but its controller,
// so it neither disturbs the recorded engine nor touches the system proxy.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "core/engine_controller.h"
#include "core/host_env.h"
#include "platform/process.h"

namespace kestrava {

// The private engine's document from `config_json`: its outbounds, endpoints and DNS
// servers (nodes name servers to resolve their addresses, and servers name nodes to go
// through) with the DNS's final and strategy and the route's default_domain_resolver; no
// inbound, no route rules, no cache file, no other experimental section; the log off; and
// `controller`. Checked by check_engine_config for `dir`, the folder it runs in.
Result<nlohmann::json> measure_engine_document(const std::string& config_json,
                                               const std::filesystem::path& dir,
                                               const EngineController& controller);

// A private engine started for one run. Dropping it terminates the engine, waits (bounded)
// for its end and removes its file.
class MeasureEngine {
 public:
  MeasureEngine(platform::ChildProcess process, std::filesystem::path file);
  ~MeasureEngine();
  MeasureEngine(const MeasureEngine&) = delete;
  MeasureEngine& operator=(const MeasureEngine&) = delete;
  long id() const { return process_.id(); }
  // How the engine ended; nothing while it runs.
  std::optional<std::string> exit_text() const { return process_.exit_text(); }

 private:
  platform::ChildProcess process_;
  std::filesystem::path file_;
};

// Writes `document` to `file` and runs the engine (find_engine) with "run -c <file>" in the
// file's folder; succeeds once `controller` answers, fails (the engine stopped, the file
// removed) when the engine ends first or env.controller_limit passes.
Result<std::unique_ptr<MeasureEngine>> start_measure_engine(const HostEnv& env,
                                                            const nlohmann::json& document,
                                                            const std::filesystem::path& file,
                                                            const EngineController& controller);

}  // namespace kestrava
