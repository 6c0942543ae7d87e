// The host's form of an operating-system failure: the system's message for the code,
// then " (os error <code>)".
#pragma once

#include <string>

namespace kestrava::platform {

std::string system_error_text(int code);

// The text of the calling thread's last error (errno / GetLastError()).
std::string last_system_error_text();

}  // namespace kestrava::platform
