// The address check of the external-open operation and of navigations away from the page.
#pragma once

#include <string>

namespace kestrava::shell {

// True when `address` may be opened with the system's default handler: it begins with
// "mailto:", "tel:", "http://" or "https://", then at least one word character and at
// least one further character.
bool address_allowed(const std::string& address);

// True when a navigation of the host's window to `address` is handed to the system's
// browser instead: an http or https address that passes the check above. Any other address
// the window is sent to goes nowhere.
bool opens_in_browser(const std::string& address);

}  // namespace kestrava::shell
