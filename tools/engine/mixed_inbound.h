// The engine's one listener: SOCKS5 and HTTP proxy clients on the same port, told apart by
// their first byte, every connection carried out through the route's outbound.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/status.h"
#include "connection_tracker.h"
#include "engine_log.h"
#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

// Binds and listens; fails (one line) when the address cannot be taken, for example because
// another process listens there.
Result<asio::ip::tcp::acceptor> open_listener(asio::io_context& io, const proxy::HostPort& address);

// What the inbound serves with; the tracker and the log outlive it.
struct MixedInbound {
  Route route;
  std::string type;  // "mixed/<tag>", as the controller lists it
  ConnectionTracker& tracker;
  EngineLog& log;
};

// Accepts clients for as long as the engine runs. Every carried connection is tracked
// (listed, counted, closable) while it relays.
asio::awaitable<void> serve_mixed(asio::ip::tcp::acceptor acceptor, const MixedInbound& inbound);

}  // namespace kestrava::engine
