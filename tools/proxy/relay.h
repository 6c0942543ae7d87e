// Carrying bytes both ways between a client and the destination it was connected to.
#pragma once

#include <cstddef>
#include <functional>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrava::proxy {

// Told of every chunk carried, as it is written on: `a_to_b` for what `a` sent, `b_to_a`
// for what came back. Either may be empty.
struct RelayCounters {
  std::function<void(std::size_t)> a_to_b;
  std::function<void(std::size_t)> b_to_a;
};

// Returns when both directions have ended. The end of one direction is passed on as a
// half-close, so request/response protocols that close their sending side still work;
// a broken connection ends both directions.
asio::awaitable<void> relay(asio::ip::tcp::socket a, asio::ip::tcp::socket b);

// The same on sockets that the caller keeps, so that it can close them while they relay
// (the relay then ends), counting what passes.
asio::awaitable<void> relay(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b,
                            const RelayCounters& counters);

}  // namespace kestrava::proxy
