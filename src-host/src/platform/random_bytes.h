// Bytes from the system's generator of secrets, for what no one else may guess.
#pragma once

#include <cstddef>
#include <string>

#include "base/status.h"

namespace kestrava::platform {

// `count` bytes from the system's cryptographic generator: getrandom on Linux,
// BCryptGenRandom on Windows. Fails with the system error text; never falls back to a
// weaker source.
Result<std::string> random_bytes(std::size_t count);

}  // namespace kestrava::platform
