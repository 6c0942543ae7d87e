// Opening a connection to a destination the way the chosen outbound dictates.
#pragma once

#include <asio/awaitable.hpp>

#include "dial_result.h"
#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

// Fails when the destination cannot be reached that way, or when the outbound refuses
// every connection (then the message names it).
asio::awaitable<proxy::DialResult> dial_route(const Route& route, const proxy::HostPort& target);

}  // namespace kestrava::engine
