#include "socks5_client.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/ip/address.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "direct_dial.h"

namespace kestrava::proxy {
namespace {

using asio::ip::tcp;

Result<std::vector<std::uint8_t>> connect_request(const HostPort& target) {
  std::vector<std::uint8_t> req{0x05, 0x01, 0x00};
  // Room for the longest request (a 255-byte name) at once; growing it step by step makes
  // GCC 12 at -O3 warn of an overflow that cannot happen.
  req.reserve(4 + 1 + 255 + 2);
  std::error_code ec;
  auto address = asio::ip::make_address(target.host, ec);
  if (!ec && address.is_v4()) {
    req.push_back(0x01);
    for (auto b : address.to_v4().to_bytes()) req.push_back(b);
  } else if (!ec && address.is_v6()) {
    req.push_back(0x04);
    for (auto b : address.to_v6().to_bytes()) req.push_back(b);
  } else {
    if (target.host.size() > 255) return Status::Error("host name too long");
    req.push_back(0x03);
    req.push_back(static_cast<std::uint8_t>(target.host.size()));
    req.insert(req.end(), target.host.begin(), target.host.end());
  }
  req.push_back(static_cast<std::uint8_t>(target.port >> 8));
  req.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
  return req;
}

// Reads the bound address and port that end the reply; their length depends on the type.
asio::awaitable<void> skip_bound_address(tcp::socket& s, std::uint8_t type) {
  std::size_t length = type == 0x01 ? 4 : 16;
  if (type == 0x03) {
    std::array<std::uint8_t, 1> name_length{};
    co_await asio::async_read(s, asio::buffer(name_length), asio::use_awaitable);
    length = name_length[0];
  }
  std::string rest(length + 2, '\0');
  co_await asio::async_read(s, asio::buffer(rest), asio::use_awaitable);
}

}  // namespace

asio::awaitable<DialResult> dial_via_socks5(const HostPort& server, const HostPort& target) {
  DialResult dialed = co_await dial_direct(server);
  if (!dialed.socket.ok()) co_return dialed;
  tcp::socket& s = *dialed.socket;
  const std::string where = "SOCKS5 server " + to_string(server);
  // The handshake's reads and writes throw when the server breaks the connection.
  try {
    std::array<std::uint8_t, 3> greeting{0x05, 0x01, 0x00};
    co_await asio::async_write(s, asio::buffer(greeting), asio::use_awaitable);
    std::array<std::uint8_t, 2> method{};
    co_await asio::async_read(s, asio::buffer(method), asio::use_awaitable);
    if (method[0] != 0x05 || method[1] != 0x00) {
      co_return DialResult::failure(socks_reply::general_failure, where + " wants authentication");
    }
    Result<std::vector<std::uint8_t>> request = connect_request(target);
    if (!request.ok())
      co_return DialResult::failure(socks_reply::general_failure, request.message());
    co_await asio::async_write(s, asio::buffer(*request), asio::use_awaitable);
    std::array<std::uint8_t, 4> head{};
    co_await asio::async_read(s, asio::buffer(head), asio::use_awaitable);
    if (head[1] != socks_reply::succeeded) {
      co_return DialResult::failure(head[1], where + " refused " + to_string(target) + " (reply " +
                                                 std::to_string(head[1]) + ")");
    }
    co_await skip_bound_address(s, head[3]);
  } catch (const asio::system_error& e) {
    co_return DialResult::failure(socks_reply::general_failure, where + ": " + e.code().message());
  }
  co_return dialed;
}

}  // namespace kestrava::proxy
