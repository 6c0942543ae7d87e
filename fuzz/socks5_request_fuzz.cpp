// A SOCKS5 client's greeting and request, read by the stand-ins' server side over a real
// loopback connection: the input is what the client sends before it half-closes. The
// answer is checked against RFC 1928, restated here: the destination of a CONNECT request
// with a method without authentication on offer, or a refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "fail.h"
#include "socks5_server.h"

namespace {

using asio::ip::tcp;
using kestrava::Result;
using kestrava::proxy::HostPort;

using kestrava::fuzz::fail;

// What a conforming server makes of `in`: the destination, or nothing (a refusal, or a
// client that stopped early).
std::optional<HostPort> expected(const std::uint8_t* in, std::size_t size) {
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> const std::uint8_t* {
    if (size - at < n) return nullptr;
    const std::uint8_t* p = in + at;
    at += n;
    return p;
  };
  const std::uint8_t* greeting = take(2);
  if (greeting == nullptr || greeting[0] != 5) return std::nullopt;
  const std::uint8_t* methods = take(greeting[1]);
  if (methods == nullptr) return std::nullopt;
  bool no_auth = false;
  for (int i = 0; i < greeting[1]; ++i) no_auth = no_auth || methods[i] == 0;
  const std::uint8_t* head = no_auth ? take(4) : nullptr;
  if (head == nullptr || head[0] != 5) return std::nullopt;
  HostPort target;
  if (head[3] == 1) {
    const std::uint8_t* a = take(4);
    if (a == nullptr) return std::nullopt;
    target.host = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) +
                  "." + std::to_string(a[3]);
  } else if (head[3] == 4) {
    const std::uint8_t* a = take(16);
    if (a == nullptr) return std::nullopt;
    target.host.assign(reinterpret_cast<const char*>(a), 16);  // compared as bytes below
  } else if (head[3] == 3) {
    const std::uint8_t* length = take(1);
    const std::uint8_t* name = length ? take(length[0]) : nullptr;
    if (name == nullptr) return std::nullopt;
    target.host.assign(reinterpret_cast<const char*>(name), length[0]);
  } else {
    return std::nullopt;
  }
  const std::uint8_t* port = take(2);
  if (port == nullptr || head[1] != 1) return std::nullopt;
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  return target;
}

struct Outcome {
  bool finished = false;
  std::optional<Result<HostPort>> result;  // empty: the connection ended first
};

asio::awaitable<void> read_request(tcp::socket* server, Outcome* outcome) {
  try {
    outcome->result = co_await kestrava::proxy::socks5_read_request(*server);
  } catch (const std::system_error&) {
    // The client stopped before the request was whole; the servers end the connection.
  }
  outcome->finished = true;
}

struct Loopback {
  asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
};

// libFuzzer's timer signal may interrupt the blocking connect; the connection is then still
// being made, and is waited for.
void connect_to(tcp::socket& client, const tcp::endpoint& to) {
  asio::error_code ec;
  client.connect(to, ec);
  while (ec == asio::error::interrupted) client.wait(tcp::socket::wait_write, ec);
  if (!ec) client.remote_endpoint(ec);
  if (ec) fail("connect: " + ec.message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Loopback* loopback = new Loopback();
  tcp::socket client(loopback->io);
  connect_to(client, loopback->acceptor.local_endpoint());
  tcp::socket server = loopback->acceptor.accept();
  // Closed with a reset, so that connections do not pile up in TIME_WAIT at fuzzing speed.
  client.set_option(asio::socket_base::linger(true, 0));
  asio::write(client, asio::buffer(data, size));
  client.shutdown(tcp::socket::shutdown_send);

  Outcome outcome;
  asio::co_spawn(loopback->io, read_request(&server, &outcome), asio::detached);
  loopback->io.restart();
  loopback->io.run();
  if (!outcome.finished) fail("the read did not finish");

  const std::optional<HostPort> want = expected(data, size);
  const bool got = outcome.result && outcome.result->ok();
  if (got != want.has_value())
    fail(got ? "accepted a request RFC 1928 refuses" : "refused a valid request");
  if (got) {
    const HostPort& host_port = **outcome.result;
    std::string host = host_port.host;
    if (data[2 + data[1] + 3] == 4) {
      const auto bytes = asio::ip::make_address_v6(host).to_bytes();
      host.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    if (host != want->host || host_port.port != want->port) fail("the destination differs");
  }
  return 0;
}
