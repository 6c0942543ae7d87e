// Carrying bytes both ways between a client and the destination it was connected to.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrava::proxy {

// Returns when both directions have ended. The end of one direction is passed on as a
// half-close, so request/response protocols that close their sending side still work;
// a broken connection ends both directions.
asio::awaitable<void> relay(asio::ip::tcp::socket a, asio::ip::tcp::socket b);

}  // namespace kestrava::proxy
