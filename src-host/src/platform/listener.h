// Whether something accepts TCP connections on a loopback port: how the host tells that
// the engine's listener is up.
#pragma once

namespace kestrava::platform {

// Connects to 127.0.0.1:`port` and closes again at once. False when nothing accepts.
bool loopback_accepts(int port);

}  // namespace kestrava::platform
