// The engine's controller (its clash_api): the host opens it on a loopback port of its own
// choosing, with a secret of its own, on every engine it starts, and asks it how long a
// request through one node takes. The address and the secret stay in the host: they reach
// no page, reply, event or log.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "core/records.h"

namespace kestrava {

struct EngineController {
  int port = 0;
  std::string secret;
};

// A loopback port that was free a moment ago and a fresh secret (32 random bytes, as hex).
Result<EngineController> new_controller();

// `document` with its experimental.clash_api replaced by `controller`'s: the document's own
// controller address and secret are dropped, and so is the rest of its clash_api but
// default_mode (see the .cpp for why).
void put_controller(nlohmann::json& document, const EngineController& controller);

// The controller that put_controller wrote into `document`: what an engine started by an
// earlier run of the host was given, read back from the file it runs. Nothing when the
// document has no such controller (a loopback address of the host's form and a secret).
std::optional<EngineController> controller_of(const nlohmann::json& document);

// What the controller said of one node: kOk with the time; kTimeout when no answer came
// through the node within the limit (504, or the engine itself did not answer); kUnknown for
// a tag it has no node for (404); kError when the node failed (503 and the rest) or the
// controller could not be reached.
struct DelayAnswer {
  MeasureOutcome outcome = MeasureOutcome::kError;
  std::optional<int> delay_ms;
};

// GET /proxies/<tag>/delay?timeout=<timeout_ms>[&url=<url>] with the controller's secret.
// `url` empty: the engine's own default. The request itself gives up a little after
// `timeout_ms`, in case the engine never answers.
DelayAnswer ask_delay(const EngineController& controller, const std::string& tag,
                      const std::string& url, int timeout_ms);

// GET /connections: the engine's own account of its open connections
// ({"downloadTotal","uploadTotal","connections":[...],"memory"}). Fails when the engine does
// not answer, or answers other than 200 with JSON.
Result<nlohmann::json> ask_connections(const EngineController& controller);

// DELETE /connections/<id>, or with no id DELETE /connections (all of them): programs open
// them again through paths that work now (after a sleep, or a change of network). Fails when
// the engine does not answer within `limit`, or answers other than 2xx.
Status close_connections(const EngineController& controller, const std::optional<std::string>& id,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

// The controller answers GET /version with 200 to the secret.
bool controller_answers(const EngineController& controller, std::chrono::milliseconds limit);

}  // namespace kestrava
