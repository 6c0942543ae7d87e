// The address check of the external-open operation.
#pragma once

#include <string>

namespace kestrava::shell {

// True when `address` may be opened with the system's default handler: it begins with
// "mailto:", "tel:", "http://" or "https://", then at least one word character and at
// least one further character.
bool address_allowed(const std::string& address);

}  // namespace kestrava::shell
