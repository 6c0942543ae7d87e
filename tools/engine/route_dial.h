// Opening a connection to a destination the way the chosen outbound dictates.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

// Throws proxy::DialError (with a message naming the outbound) when it cannot.
asio::awaitable<asio::ip::tcp::socket> dial_route(const Route& route,
                                                  const proxy::HostPort& target);

}  // namespace kestrava::engine
