// The current user's system proxy setting, pointed at the engine's local listener or off.
#pragma once

#include <optional>
#include <string>

namespace kestrava::platform {

// The engine's one local listener, for SOCKS and HTTP clients alike.
inline constexpr const char* kLocalListener = "127.0.0.1:2080";

// Switches the per-user proxy on (to the local listener, with the private ranges and
// local names bypassed) or off. Fails with an error text; nothing is rolled back.
std::optional<std::string> apply_system_proxy(bool enable);

}  // namespace kestrava::platform
