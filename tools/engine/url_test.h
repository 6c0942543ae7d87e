// Measuring an outbound the way sing-box's URL test does: a HEAD request for the test URL
// sent through the outbound, timed from the start of the dial to the response's head.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "host_port.h"
#include "outbound_route.h"

namespace kestrava::engine {

// sing-box's default test URL, used when none (or an http:// one) is given.
inline constexpr const char* kDefaultTestUrl = "https://www.gstatic.com/generate_204";

struct DelayOutcome {
  enum class Kind { measured, timed_out, failed };
  Kind kind = Kind::failed;
  std::uint16_t milliseconds = 0;  // for measured: whole milliseconds, rounded down
  std::string reason;              // for failed
};

// Opens a connection through `route` to the URL's host and port, or to `test_target` when
// one is set (everything then stays on that plain-HTTP server, whatever the URL names), sends
// HEAD for the URL without TLS and waits for the reply's head. Any status counts; the
// connection is closed afterwards. Gives up after `timeout`.
asio::awaitable<DelayOutcome> measure_delay(Route route, std::string url,
                                            std::optional<proxy::HostPort> test_target,
                                            std::chrono::milliseconds timeout);

}  // namespace kestrava::engine
