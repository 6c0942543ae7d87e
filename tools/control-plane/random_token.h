// Unguessable tokens for sessions and subscription addresses.
#pragma once

#include <string>

#include "base/status.h"

namespace kestrava::control_plane {

// 32 bytes from the operating system's random source, as 64 hexadecimal digits.
Result<std::string> random_token();

}  // namespace kestrava::control_plane
