#include "socks_node.h"

#include <iostream>
#include <optional>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "dial_error.h"
#include "direct_dial.h"
#include "relay.h"
#include "socks5_server.h"

namespace kestrava::node {
namespace {

using asio::ip::tcp;

asio::awaitable<void> serve_client(tcp::socket client, const std::string& name) {
  try {
    auto target = co_await proxy::socks5_read_request(client);
    std::cerr << name << " CONNECT " << proxy::to_string(target) << std::endl;
    std::optional<tcp::socket> upstream;
    std::uint8_t reply = proxy::socks_reply::succeeded;
    try {
      upstream = co_await proxy::dial_direct(target);
    } catch (const proxy::DialError& e) {
      std::cerr << name << " FAILED " << proxy::to_string(target) << ": " << e.what() << std::endl;
      reply = e.reply_code();
    }
    co_await proxy::socks5_send_reply(client, reply);
    if (upstream) co_await proxy::relay(std::move(client), std::move(*upstream));
  } catch (const std::exception& e) {
    std::cerr << name << " " << e.what() << std::endl;
  }
}

}  // namespace

asio::awaitable<void> serve_node(tcp::acceptor acceptor, std::string name) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    // `name` outlives every client: this loop never ends while the node runs.
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(socket), name), asio::detached);
  }
}

}  // namespace kestrava::node
