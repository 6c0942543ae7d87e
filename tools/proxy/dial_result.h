// The outcome of reaching a destination through a proxy: the connected socket, or why there
// is none with the SOCKS5 reply code that says so.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <asio/ip/tcp.hpp>

#include "base/status.h"

namespace kestrava::proxy {

// SOCKS5 reply codes (RFC 1928, section 6).
namespace socks_reply {
inline constexpr std::uint8_t succeeded = 0x00;
inline constexpr std::uint8_t general_failure = 0x01;
inline constexpr std::uint8_t not_allowed = 0x02;
inline constexpr std::uint8_t network_unreachable = 0x03;
inline constexpr std::uint8_t host_unreachable = 0x04;
inline constexpr std::uint8_t connection_refused = 0x05;
inline constexpr std::uint8_t command_not_supported = 0x07;
inline constexpr std::uint8_t address_type_not_supported = 0x08;
}  // namespace socks_reply

struct DialResult {
  Result<asio::ip::tcp::socket> socket;
  // The answer for a SOCKS5 client: succeeded, or the code that best describes the failure.
  std::uint8_t reply_code = socks_reply::succeeded;

  static DialResult failure(std::uint8_t reply_code, std::string message) {
    return {Status::Error(std::move(message)), reply_code};
  }
};

// The SOCKS5 reply code that best describes a failed connect or name lookup.
std::uint8_t reply_code_for(const std::error_code& ec);

}  // namespace kestrava::proxy
