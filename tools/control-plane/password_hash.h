// Password hashes as the data file stores them: PBKDF2-HMAC-SHA256 with a random salt,
// written "pbkdf2-sha256$<iterations>$<salt, base64>$<hash, base64>".
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kestrava::control_plane {

inline constexpr int kDefaultIterations = 600000;

// Fails when the system gives no random bytes or the iterations are not a positive number.
Result<std::string> hash_password(std::string_view password, int iterations = kDefaultIterations);

// False for a wrong password and for an entry that is not in the form above; fails only when
// the hash cannot be computed.
Result<bool> verify_password(std::string_view password, std::string_view entry);

// Whether `entry` is in the form above (checked when the data file is loaded).
bool is_password_hash(std::string_view entry);

}  // namespace kestrava::control_plane
