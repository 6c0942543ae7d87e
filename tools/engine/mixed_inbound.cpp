/*
 * Accepts clients on one port and serves each in its own coroutine as SOCKS5 or HTTP proxy,
 * decided by the first byte. Both paths read the requested target, dial it through the configured
 * route, answer the client and then meet in carry(), which registers the connection with the
 * tracker, relays until it ends and removes it again. The MixedInbound is passed by reference
 * through all the coroutines, so it must outlive them. Exceptions stop at the client they concern
 * and are logged.
 */
#include "mixed_inbound.h"

#include <array>
#include <memory>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dial_result.h"
#include "http_proxy_request.h"
#include "relay.h"
#include "route_dial.h"
#include "socks5_server.h"

namespace kestrava::engine {
namespace {

using asio::ip::tcp;
// Upper limit for what is buffered while looking for the end of an HTTP request's head.
constexpr std::size_t kMaxHeadSize = 64 * 1024;

// Dials, and logs the connection as sing-box does, and why when it cannot.
asio::awaitable<proxy::DialResult> try_dial(const MixedInbound& in, const proxy::HostPort& target) {
  in.log.info("outbound/" + in.route.tag + ": outbound connection to " + proxy::to_string(target));
  proxy::DialResult dialed = co_await dial_route(in.route, target);
  // A failed dial is returned like a successful one, since the caller still has to tell the client
  // in its own protocol.
  if (!dialed.socket.ok()) {
    in.log.error("outbound/" + in.route.tag + ": " + proxy::to_string(target) + ": " +
                 dialed.socket.message());
  }
  co_return dialed;
}

// The two ends of a carried connection, kept where a close request can reach them.
struct Ends {
  tcp::socket client;
  tcp::socket remote;
};

ConnectionInfo describe(const MixedInbound& in, const tcp::socket& client,
                        const proxy::HostPort& target) {
  ConnectionInfo info;
  info.inbound = in.type;
  std::error_code ec;
  // The client may already be gone, in which case the lookup fails and the source fields keep
  // their empty defaults.
  auto source = client.remote_endpoint(ec);
  if (!ec) {
    info.source_ip = source.address().to_string();
    info.source_port = source.port();
  }
  auto address = asio::ip::make_address(target.host, ec);
  if (ec) {
    info.host = target.host;
  } else {
    info.destination_ip = address.to_string();
  }
  info.destination_port = target.port;
  info.chain = in.route.chain;
  return info;
}

// Relays between the client and the destination while the tracker lists the connection;
// `first_bytes` go to the destination first and count as sent.
asio::awaitable<void> carry(const MixedInbound& in, tcp::socket client, tcp::socket remote,
                            const proxy::HostPort& target, std::string first_bytes) {
  // Taken before the sockets are moved into `ends`, because it asks `client` for its remote
  // address.
  ConnectionInfo info = describe(in, client, target);
  auto ends = std::make_shared<Ends>(Ends{std::move(client), std::move(remote)});
  auto executor = ends->client.get_executor();
  // Weak, so that the close callback kept by the tracked connection does not hold the sockets
  // open. Once this coroutine is done with them, a late request finds nothing to lock and does
  // nothing.
  std::weak_ptr<Ends> reach = ends;
  // The close request comes from the controller's threads; the sockets are only touched on
  // the engine's own, and only while this connection still relays.
  auto tracked = in.tracker.open(std::move(info), [executor, reach] {
    asio::post(executor, [reach] {
      if (auto e = reach.lock()) {
        // Closing cancels the operations pending on both sockets, which is what ends the relay.
        // Errors are ignored because either socket may already be closed.
        std::error_code ignored;
        e->client.shutdown(tcp::socket::shutdown_both, ignored);
        e->client.close(ignored);
        e->remote.close(ignored);
      }
    });
  });
  ConnectionTracker& tracker = in.tracker;
  // The reference stays valid for the counters because `tracked` lives in this coroutine's frame
  // until after the relay.
  TrackedConnection& c = *tracked;
  proxy::RelayCounters counters{[&tracker, &c](std::size_t n) { tracker.count_upload(c, n); },
                                [&tracker, &c](std::size_t n) { tracker.count_download(c, n); }};
  try {
    if (!first_bytes.empty()) {
      co_await asio::async_write(ends->remote, asio::buffer(first_bytes), asio::use_awaitable);
      // Counted by hand, as these bytes are written here and do not pass through the relay's
      // counters.
      tracker.count_upload(c, first_bytes.size());
    }
    co_await proxy::relay(ends->client, ends->remote, counters);
  } catch (const std::exception& e) {
    in.log.error("inbound/mixed: " + std::string(e.what()));
  }
  // Placed after the catch so that a relay that failed is also taken off the list.
  tracker.forget(c.id());
}

asio::awaitable<void> serve_socks(tcp::socket client, const MixedInbound& in) {
  Result<proxy::HostPort> target = co_await proxy::socks5_read_request(client);
  if (!target.ok()) {
    in.log.error("inbound/mixed: " + target.message());
    co_return;
  }
  proxy::DialResult upstream = co_await try_dial(in, *target);
  // The reply is sent whether or not the dial succeeded, as its code carries the result, and it
  // must precede any relayed byte because the client waits for it.
  co_await proxy::socks5_send_reply(client, upstream.reply_code);
  if (upstream.socket.ok()) {
    co_await carry(in, std::move(client), std::move(*upstream.socket), *target, "");
  }
}

asio::awaitable<void> send_http_error(tcp::socket& client, const std::string& status,
                                      const std::string& message) {
  // The body is built first because Content-Length must count it, including the added newline.
  std::string body = message + "\n";
  std::string reply = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                      "Content-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
}

asio::awaitable<void> serve_http(tcp::socket client, const MixedInbound& in) {
  std::string received;
  // The result counts the bytes up to and including the blank line, though more may already be in
  // `received`. A head that outgrows the limit makes this throw, which ends the client without an
  // HTTP reply.
  auto head_size = co_await asio::async_read_until(
      client, asio::dynamic_buffer(received, kMaxHeadSize), "\r\n\r\n", asio::use_awaitable);
  Result<proxy::HttpProxyRequest> request =
      proxy::parse_http_proxy_request(std::string_view(received).substr(0, head_size));
  if (!request.ok()) {
    co_await send_http_error(client, "400 Bad Request", request.message());
    co_return;
  }
  proxy::DialResult upstream = co_await try_dial(in, request->target);
  if (!upstream.socket.ok()) {
    co_await send_http_error(client, "502 Bad Gateway", upstream.socket.message());
    co_return;
  }
  // Bytes read past the head belong to the destination and would be lost if not passed on: with
  // 300 bytes received and a head of 200, the last 100 follow origin_head.
  std::string first_bytes = request->origin_head + received.substr(head_size);
  // Only a tunnel gets an answer from the proxy itself, sent before relaying starts; otherwise the
  // destination's own response is the first thing the client sees.
  if (request->tunnel) {
    co_await asio::async_write(
        client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
        asio::use_awaitable);
  }
  co_await carry(in, std::move(client), std::move(*upstream.socket), request->target,
                 std::move(first_bytes));
}

// asio reports a broken or closed connection by throwing; it ends only this client.
asio::awaitable<void> serve_client(tcp::socket client, const MixedInbound& in) {
  try {
    std::array<std::uint8_t, 1> first{};
    // Peeking leaves the byte in the socket, so the chosen handler still reads the request from
    // its start.
    co_await client.async_receive(asio::buffer(first), tcp::socket::message_peek,
                                  asio::use_awaitable);
    // 5 is the version number that opens a SOCKS5 greeting; an HTTP request starts with a letter
    // of its method.
    if (first[0] == 0x05) {
      co_await serve_socks(std::move(client), in);
    } else {
      co_await serve_http(std::move(client), in);
    }
  } catch (const std::exception& e) {
    in.log.error(std::string("inbound/mixed: ") + e.what());
  }
}

}  // namespace

Result<tcp::acceptor> open_listener(asio::io_context& io, const proxy::HostPort& address) {
  const std::string where = "listen " + proxy::to_string(address) + ": ";
  std::error_code ec;
  auto ip = asio::ip::make_address(address.host, ec);
  if (ec) return Status::Error(where + "listen must be an IP address");
  tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor acceptor(io);
  // Address reuse lets a new engine take the port while the connections of one just killed
  // linger in TIME_WAIT; it does not let two listeners share it.
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error for the
  // message. Address reuse has to be set before the bind to have an effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Status::Error(where + ec.message());
  return acceptor;
}

asio::awaitable<void> serve_mixed(tcp::acceptor acceptor, const MixedInbound& in) {
  auto executor = acceptor.get_executor();
  for (;;) {
    // as_tuple delivers the error as a value instead of throwing, so a failed accept does not end
    // the loop.
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) {
      in.log.error("inbound/mixed: accept: " + ec.message());
      continue;
    }
    std::error_code ignored;
    // Turns off Nagle's algorithm so small relayed writes go out at once; the connection still
    // works if this fails, so the error is dropped.
    socket.set_option(tcp::no_delay(true), ignored);
    // Detached, so the loop goes back to accepting at once and clients do not wait for one
    // another.
    asio::co_spawn(executor, serve_client(std::move(socket), in), asio::detached);
  }
}

}  // namespace kestrava::engine
