// Where the engine sends every connection: the outbound that `route.final` names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "host_port.h"

namespace kestrava::engine {

struct Route {
  enum class Kind { direct, socks, refused };
  Kind kind = Kind::direct;
  std::string tag;         // the outbound that carries the traffic
  proxy::HostPort server;  // for socks: the upstream SOCKS5 server
  std::string refusal;     // for refused: why connections cannot go out this way
};

// The member `key` of `object` as a port: an integer from 0 to 65535. A number of any other
// kind is none, whatever it would round to: a fraction, or an integer too large even for 64
// bits, which the JSON reader keeps as a floating-point value.
std::optional<std::uint16_t> port_member(const nlohmann::json& object, const char* key);

// Picks `route.final` (else the first outbound) from the document's `outbounds` and
// follows "urltest" outbounds to their first member. Fails for an unknown tag, a loop of
// urltest outbounds or a socks outbound without server.
Result<Route> resolve_route(const nlohmann::json& document);

}  // namespace kestrava::engine
