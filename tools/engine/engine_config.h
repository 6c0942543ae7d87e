// The parts of a sing-box configuration document that the engine acts on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/status.h"
#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

// `experimental.clash_api`: where the controller listens and the secret it asks for.
struct ControllerConfig {
  proxy::HostPort listen;  // external_controller
  std::string secret;      // empty: no authentication
};

struct EngineConfig {
  // The first "mixed" inbound's listen and listen_port; none in a document without one that
  // has a controller, which then is all that listens (as in the host's document for measuring
  // the nodes, which has no inbound).
  std::optional<proxy::HostPort> listen;
  std::string inbound_tag;  // that inbound's tag (may be empty)
  Route route;              // where `route.final` leads
  // Shared with the controller, which measures through any of them.
  std::shared_ptr<const OutboundTable> outbounds;
  std::optional<ControllerConfig> controller;
};

// Reads and checks the document at `path`. Fails with a one-line reason when the file cannot
// be read, is not JSON or describes nothing the engine can serve.
Result<EngineConfig> load_engine_config(const std::string& path);

// The same checks on a document's text; `source` names it in the reasons.
Result<EngineConfig> parse_engine_config(const std::string& text, const std::string& source);

}  // namespace kestrava::engine
