#include "direct_dial.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace kestrava::proxy {

using asio::ip::tcp;

asio::awaitable<DialResult> dial_direct(const HostPort& target) {
  auto executor = co_await asio::this_coro::executor;
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);

  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] =
      co_await resolver.async_resolve(target.host, std::to_string(target.port), no_throw);
  if (resolve_ec) {
    co_return DialResult::failure(reply_code_for(resolve_ec),
                                  "resolve " + target.host + ": " + resolve_ec.message());
  }
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, no_throw);
  if (connect_ec) {
    co_return DialResult::failure(reply_code_for(connect_ec),
                                  "connect " + to_string(target) + ": " + connect_ec.message());
  }
  // Small writes go out at once, as Go's sockets (and so sing-box's) send them; a request's
  // round trip must not wait for the peer's delayed acknowledgement.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return DialResult{std::move(socket)};
}

}  // namespace kestrava::proxy
