// Why a proxy could not reach a destination, with the SOCKS5 reply code that says so.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>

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

class DialError : public std::runtime_error {
 public:
  DialError(std::uint8_t reply_code, const std::string& message)
      : std::runtime_error(message), reply_code_(reply_code) {}
  std::uint8_t reply_code() const { return reply_code_; }

 private:
  std::uint8_t reply_code_;
};

// The SOCKS5 reply code that best describes a failed connect or name lookup.
std::uint8_t reply_code_for(const std::error_code& ec);

}  // namespace kestrava::proxy
