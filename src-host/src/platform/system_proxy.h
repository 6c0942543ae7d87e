// The current user's system proxy setting, pointed at the engine's local listener or off.
#pragma once

#include "base/product.h"
#include "base/status.h"

namespace kestrava::platform {

// The engine's one local listener, for SOCKS and HTTP clients alike.
inline constexpr const char* kLocalListener = product::kListener;

// Switches the per-user proxy on (to the local listener, with the private ranges and
// local names bypassed) or off, and succeeds only once the settings store has saved the
// change. Nothing is rolled back on failure.
//
// Windows: the current user's internet settings in the registry.
// Elsewhere: GNOME's proxy settings through GSettings; a backend that keeps nothing
// (memory) is refused. GLib's settings backends must not be written from two threads at
// once: callers run the switches one at a time (the bridge keeps them on one strand).
Status apply_system_proxy(bool enable);

}  // namespace kestrava::platform
