// The client side of SOCKS5: reaching a destination through an upstream SOCKS5 server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "dial_result.h"
#include "host_port.h"

namespace kestrava::proxy {

// Connects to `server`, asks it (without authentication) to CONNECT to `target` and returns
// the socket, ready to carry the destination's bytes. Names are passed on unresolved, so the
// server resolves them. A failure carries the server's reply code.
asio::awaitable<DialResult> dial_via_socks5(const HostPort& server, const HostPort& target);

}  // namespace kestrava::proxy
