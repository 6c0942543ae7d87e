#include "route_dial.h"

#include "direct_dial.h"
#include "socks5_client.h"

namespace kestrava::engine {

asio::awaitable<proxy::DialResult> dial_route(const Route& route, const proxy::HostPort& target) {
  switch (route.kind) {
    case Route::Kind::direct:
      co_return co_await proxy::dial_direct(target);
    case Route::Kind::socks:
      co_return co_await proxy::dial_via_socks5(route.server, target);
    case Route::Kind::refused:
      break;
  }
  co_return proxy::DialResult::failure(proxy::socks_reply::not_allowed, route.refusal);
}

}  // namespace kestrava::engine
