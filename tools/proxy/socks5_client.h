// The client side of SOCKS5: reaching a destination through an upstream SOCKS5 server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "host_port.h"

namespace kestrava::proxy {

// Connects to `server`, asks it (without authentication) to CONNECT to `target` and returns
// the socket, ready to carry the destination's bytes. Names are passed on unresolved, so the
// server resolves them. Throws DialError with the server's reply code on failure.
asio::awaitable<asio::ip::tcp::socket> dial_via_socks5(const HostPort& server,
                                                       const HostPort& target);

}  // namespace kestrava::proxy
