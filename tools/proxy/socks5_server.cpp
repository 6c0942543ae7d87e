#include "socks5_server.h"

#include <array>
#include <string>

#include <asio/buffer.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "dial_result.h"

namespace kestrava::proxy {
namespace {

using asio::ip::tcp;
constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kNoAuthentication = 0x00;
constexpr std::uint8_t kNoAcceptableMethod = 0xFF;
constexpr std::uint8_t kConnect = 0x01;
constexpr std::uint8_t kIPv4 = 0x01;
constexpr std::uint8_t kDomain = 0x03;
constexpr std::uint8_t kIPv6 = 0x04;

template <std::size_t N>
asio::awaitable<std::array<std::uint8_t, N>> read_bytes(tcp::socket& s) {
  std::array<std::uint8_t, N> bytes{};
  co_await asio::async_read(s, asio::buffer(bytes), asio::use_awaitable);
  co_return bytes;
}

asio::awaitable<Status> negotiate_method(tcp::socket& client) {
  auto head = co_await read_bytes<2>(client);
  if (head[0] != kVersion) co_return Status::Error("not a SOCKS5 client");
  std::string methods(head[1], '\0');
  co_await asio::async_read(client, asio::buffer(methods), asio::use_awaitable);
  bool offered = methods.find(static_cast<char>(kNoAuthentication)) != std::string::npos;
  std::array<std::uint8_t, 2> answer{kVersion, offered ? kNoAuthentication : kNoAcceptableMethod};
  co_await asio::async_write(client, asio::buffer(answer), asio::use_awaitable);
  if (!offered) co_return Status::Error("SOCKS5 client offers no method without authentication");
  co_return Status::OK();
}

asio::awaitable<std::string> read_address(tcp::socket& client, std::uint8_t type) {
  if (type == kIPv4) {
    auto raw = co_await read_bytes<4>(client);
    co_return asio::ip::address_v4(raw).to_string();
  }
  if (type == kIPv6) {
    auto raw = co_await read_bytes<16>(client);
    co_return asio::ip::address_v6(raw).to_string();
  }
  auto length = co_await read_bytes<1>(client);
  std::string name(length[0], '\0');
  co_await asio::async_read(client, asio::buffer(name), asio::use_awaitable);
  co_return name;
}

}  // namespace

asio::awaitable<Result<HostPort>> socks5_read_request(tcp::socket& client) {
  if (Status s = co_await negotiate_method(client); !s.ok()) co_return s;
  auto head = co_await read_bytes<4>(client);  // version, command, reserved, address type
  if (head[0] != kVersion) co_return Status::Error("bad SOCKS5 request");
  std::uint8_t type = head[3];
  if (type != kIPv4 && type != kDomain && type != kIPv6) {
    co_await socks5_send_reply(client, socks_reply::address_type_not_supported);
    co_return Status::Error("SOCKS5 address type not supported");
  }
  HostPort target;
  target.host = co_await read_address(client, type);
  auto port = co_await read_bytes<2>(client);
  target.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  if (head[1] != kConnect) {
    co_await socks5_send_reply(client, socks_reply::command_not_supported);
    co_return Status::Error("SOCKS5 command not supported");
  }
  co_return target;
}

asio::awaitable<void> socks5_send_reply(tcp::socket& client, std::uint8_t reply_code) {
  // The bound address is of no use to a CONNECT client; 0.0.0.0:0 is what many servers send.
  std::array<std::uint8_t, 10> reply{kVersion, reply_code, 0x00, kIPv4, 0, 0, 0, 0, 0, 0};
  co_await asio::async_write(client, asio::buffer(reply), asio::use_awaitable);
}

}  // namespace kestrava::proxy
