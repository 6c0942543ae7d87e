#include "mixed_inbound.h"

#include <array>
#include <iostream>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/address.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dial_error.h"
#include "http_proxy_request.h"
#include "relay.h"
#include "route_dial.h"
#include "socks5_server.h"

namespace kestrava::engine {
namespace {

using asio::ip::tcp;
constexpr std::size_t kMaxHeadSize = 64 * 1024;

void log_line(const std::string& line) { std::cerr << line << std::endl; }

// Dials and returns the socket, or sets `failure` and returns nothing.
asio::awaitable<std::optional<tcp::socket>> try_dial(const Route& route,
                                                     const proxy::HostPort& target,
                                                     std::optional<proxy::DialError>& failure) {
  try {
    co_return co_await dial_route(route, target);
  } catch (const proxy::DialError& e) {
    failure = e;
  }
  log_line("outbound/" + route.tag + ": " + proxy::to_string(target) + ": " + failure->what());
  co_return std::nullopt;
}

asio::awaitable<void> serve_socks(tcp::socket client, const Route& route) {
  auto target = co_await proxy::socks5_read_request(client);
  std::optional<proxy::DialError> failure;
  auto upstream = co_await try_dial(route, target, failure);
  if (!upstream) {
    co_await proxy::socks5_send_reply(client, failure->reply_code());
    co_return;
  }
  co_await proxy::socks5_send_reply(client, proxy::socks_reply::succeeded);
  co_await proxy::relay(std::move(client), std::move(*upstream));
}

asio::awaitable<void> send_http_error(tcp::socket& client, const std::string& status,
                                      const std::string& message) {
  std::string body = message + "\n";
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
}

asio::awaitable<void> serve_http(tcp::socket client, const Route& route) {
  std::string received;
  auto head_size = co_await asio::async_read_until(
      client, asio::dynamic_buffer(received, kMaxHeadSize), "\r\n\r\n", asio::use_awaitable);
  std::string error;
  auto request = proxy::parse_http_proxy_request(std::string_view(received).substr(0, head_size), error);
  if (!request) {
    co_await send_http_error(client, "400 Bad Request", error);
    co_return;
  }
  std::optional<proxy::DialError> failure;
  auto upstream = co_await try_dial(route, request->target, failure);
  if (!upstream) {
    co_await send_http_error(client, "502 Bad Gateway", failure->what());
    co_return;
  }
  std::string first_bytes = request->origin_head + received.substr(head_size);
  if (request->tunnel) {
    co_await asio::async_write(client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
                               asio::use_awaitable);
  }
  co_await asio::async_write(*upstream, asio::buffer(first_bytes), asio::use_awaitable);
  co_await proxy::relay(std::move(client), std::move(*upstream));
}

asio::awaitable<void> serve_client(tcp::socket client, Route route) {
  try {
    std::array<std::uint8_t, 1> first{};
    co_await client.async_receive(asio::buffer(first), tcp::socket::message_peek, asio::use_awaitable);
    if (first[0] == 0x05) {
      co_await serve_socks(std::move(client), route);
    } else {
      co_await serve_http(std::move(client), route);
    }
  } catch (const std::exception& e) {
    log_line(std::string("inbound/mixed: ") + e.what());
  }
}

}  // namespace

std::optional<tcp::acceptor> open_listener(asio::io_context& io, const proxy::HostPort& address,
                                           std::string& error) {
  const std::string where = "listen " + proxy::to_string(address) + ": ";
  std::error_code ec;
  auto ip = asio::ip::make_address(address.host, ec);
  if (ec) {
    error = where + "listen must be an IP address";
    return std::nullopt;
  }
  tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor acceptor(io);
  // Address reuse lets a new engine take the port while the connections of one just killed
  // linger in TIME_WAIT; it does not let two listeners share it.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = where + ec.message();
    return std::nullopt;
  }
  return acceptor;
}

asio::awaitable<void> serve_mixed(tcp::acceptor acceptor, Route route) {
  auto executor = acceptor.get_executor();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      log_line("inbound/mixed: accept: " + ec.message());
      continue;
    }
    asio::co_spawn(executor, serve_client(std::move(socket), route), asio::detached);
  }
}

}  // namespace kestrava::engine
