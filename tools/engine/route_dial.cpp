#include "route_dial.h"

#include "dial_error.h"
#include "direct_dial.h"
#include "socks5_client.h"

namespace kestrava::engine {

asio::awaitable<asio::ip::tcp::socket> dial_route(const Route& route,
                                                  const proxy::HostPort& target) {
  switch (route.kind) {
    case Route::Kind::direct:
      co_return co_await proxy::dial_direct(target);
    case Route::Kind::socks:
      co_return co_await proxy::dial_via_socks5(route.server, target);
    case Route::Kind::refused:
      break;
  }
  throw proxy::DialError(proxy::socks_reply::not_allowed, route.refusal);
}

}  // namespace kestrava::engine
