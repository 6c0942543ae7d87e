// Connecting straight to a destination, resolving its name first when it has one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "dial_result.h"
#include "host_port.h"

namespace kestrava::proxy {

// Fails when the name does not resolve or no address accepts the connection.
asio::awaitable<DialResult> dial_direct(const HostPort& target);

}  // namespace kestrava::proxy
