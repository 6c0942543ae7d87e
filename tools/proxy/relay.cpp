#include "relay.h"

#include <array>

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace kestrava::proxy {
namespace {

using asio::ip::tcp;

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to,
                           const std::function<void(std::size_t)>& count) {
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  std::array<char, 16384> buffer;
  std::error_code ignored;
  for (;;) {
    auto [read_ec, n] = co_await from.async_read_some(asio::buffer(buffer), no_throw);
    if (read_ec == asio::error::eof) {
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (!read_ec) {
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(buffer, n), no_throw);
      if (!write_ec) {
        if (count) count(n);
        continue;
      }
    }
    // A reset or failed write on either side ends the whole connection.
    from.shutdown(tcp::socket::shutdown_both, ignored);
    to.shutdown(tcp::socket::shutdown_both, ignored);
    co_return;
  }
}

}  // namespace

asio::awaitable<void> relay(tcp::socket a, tcp::socket b) { co_await relay(a, b, RelayCounters{}); }

asio::awaitable<void> relay(tcp::socket& a, tcp::socket& b, const RelayCounters& counters) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(a, b, counters.a_to_b) && copy(b, a, counters.b_to_a));
}

}  // namespace kestrava::proxy
