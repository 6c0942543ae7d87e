// Unguessable tokens for sessions and subscription addresses.
#pragma once

#include <string>

namespace kestrava::control_plane {

// 32 bytes from the operating system's random source, as 64 hexadecimal digits.
std::string random_token();

}  // namespace kestrava::control_plane
