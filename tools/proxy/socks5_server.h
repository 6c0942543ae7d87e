// The server side of SOCKS5 (RFC 1928): no authentication, CONNECT only.
#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/status.h"
#include "host_port.h"

namespace kestrava::proxy {

// Reads the client's greeting and request and returns the destination it asks for
// (IPv4, IPv6 or a domain name). A client that offers no acceptable method or asks for
// another command is told so before the request fails.
asio::awaitable<Result<HostPort>> socks5_read_request(asio::ip::tcp::socket& client);

// Answers the request; `reply_code` is one of socks_reply (dial_result.h).
asio::awaitable<void> socks5_send_reply(asio::ip::tcp::socket& client, std::uint8_t reply_code);

}  // namespace kestrava::proxy
