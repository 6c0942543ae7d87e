#include "socks_node.h"

#include <iostream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "direct_dial.h"
#include "relay.h"
#include "socks5_server.h"

namespace kestrava::node {
namespace {

using asio::ip::tcp;

// asio reports a broken or closed connection by throwing; it ends only this client.
asio::awaitable<void> serve_client(tcp::socket client, const std::string& name) {
  try {
    Result<proxy::HostPort> target = co_await proxy::socks5_read_request(client);
    if (!target.ok()) {
      std::cerr << name << " " << target.message() << std::endl;
      co_return;
    }
    std::cerr << name << " CONNECT " << proxy::to_string(*target) << std::endl;
    proxy::DialResult upstream = co_await proxy::dial_direct(*target);
    if (!upstream.socket.ok()) {
      std::cerr << name << " FAILED " << proxy::to_string(*target) << ": "
                << upstream.socket.message() << std::endl;
    }
    co_await proxy::socks5_send_reply(client, upstream.reply_code);
    if (upstream.socket.ok()) co_await proxy::relay(std::move(client), std::move(*upstream.socket));
  } catch (const std::exception& e) {
    std::cerr << name << " " << e.what() << std::endl;
  }
}

}  // namespace

asio::awaitable<void> serve_node(tcp::acceptor acceptor, std::string name) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // `name` outlives every client: this loop never ends while the node runs.
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(socket), name), asio::detached);
  }
}

}  // namespace kestrava::node
