// A destination as proxy protocols carry it: a host (name or address) and a port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrava::proxy {

struct HostPort {
  std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
  std::uint16_t port = 0;
};

// "host:port", "1.2.3.4:port" or "[::1]:port". Without a port, `default_port` is used
// when it is non-zero, otherwise the text is refused.
std::optional<HostPort> parse_host_port(std::string_view text, std::uint16_t default_port = 0);

// The inverse of parse_host_port: IPv6 addresses get brackets.
std::string to_string(const HostPort& hp);

}  // namespace kestrava::proxy
