// The parts of a sing-box configuration document that the engine acts on.
#pragma once

#include <string>

#include "base/status.h"
#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

struct EngineConfig {
  proxy::HostPort listen;  // the first "mixed" inbound's listen and listen_port
  Route route;
};

// Reads and checks the document at `path`. Fails with a one-line reason when the file cannot
// be read, is not JSON or describes nothing the engine can serve.
Result<EngineConfig> load_engine_config(const std::string& path);

// The same checks on a document's text; `source` names it in the reasons.
Result<EngineConfig> parse_engine_config(const std::string& text, const std::string& source);

}  // namespace kestrava::engine
