#include "socks_node.h"

#include <iostream>
#include <memory>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dial_result.h"
#include "direct_dial.h"
#include "relay.h"
#include "socks5_server.h"

namespace kestrava::node {
namespace {

using asio::ip::tcp;
constexpr std::size_t kMaxHeadSize = 64 * 1024;

// The node's state across connections; the accept loop owns it and outlives every client.
struct Node {
  NodeBehaviour behaviour;
  int connects = 0;  // CONNECTs seen so far (all on the node's one thread)

  bool refuses_next() {
    ++connects;
    return behaviour.fail_all || connects <= behaviour.fail_first;
  }
};

// asio reports a broken or closed connection by throwing; it ends only this client.
asio::awaitable<void> serve_client(tcp::socket client, Node& node) {
  const std::string& name = node.behaviour.name;
  try {
    Result<proxy::HostPort> target = co_await proxy::socks5_read_request(client);
    if (!target.ok()) {
      std::cerr << name << " " << target.message() << std::endl;
      co_return;
    }
    if (node.behaviour.delay.count() > 0) {
      asio::steady_timer hold(client.get_executor(), node.behaviour.delay);
      co_await hold.async_wait(asio::use_awaitable);
    }
    if (node.refuses_next()) {
      std::cerr << name << " REFUSED " << proxy::to_string(*target) << std::endl;
      co_await proxy::socks5_send_reply(client, proxy::socks_reply::general_failure);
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

// "METHOD TARGET (Host: HOST)" of a request's head, so the log shows what was asked for.
std::string request_summary(std::string_view head) {
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  std::string host;
  for (auto at = head.find("\r\n"); at != std::string_view::npos;) {
    auto next = head.find("\r\n", at + 2);
    std::string_view line =
        head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
    if (line.size() > 5 && (line.starts_with("Host:") || line.starts_with("host:"))) {
      host = std::string(line.substr(5));
      host.erase(0, host.find_first_not_of(' '));
    }
    at = next;
  }
  return std::string(request_line) + " (Host: " + host + ")";
}

asio::awaitable<void> answer_client(tcp::socket client) {
  constexpr auto no_throw = asio::experimental::as_tuple(asio::use_awaitable);
  static constexpr std::string_view kReply = "HTTP/1.1 204 No Content\r\n\r\n";
  std::string received;
  for (;;) {
    auto [read_ec, head_size] = co_await asio::async_read_until(
        client, asio::dynamic_buffer(received, kMaxHeadSize), "\r\n\r\n", no_throw);
    if (read_ec) co_return;
    std::cerr << "answered " << request_summary(std::string_view(received).substr(0, head_size))
              << std::endl;
    received.erase(0, head_size);
    auto [write_ec, written] = co_await asio::async_write(client, asio::buffer(kReply), no_throw);
    if (write_ec) co_return;
  }
}

}  // namespace

asio::awaitable<void> serve_node(tcp::acceptor acceptor, NodeBehaviour behaviour) {
  Node node{std::move(behaviour)};
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // `node` outlives every client: this loop never ends while the node runs.
    asio::co_spawn(acceptor.get_executor(), serve_client(std::move(socket), node), asio::detached);
  }
}

asio::awaitable<void> serve_http_answers(tcp::acceptor acceptor) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) continue;
    std::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(acceptor.get_executor(), answer_client(std::move(socket)), asio::detached);
  }
}

}  // namespace kestrava::node
