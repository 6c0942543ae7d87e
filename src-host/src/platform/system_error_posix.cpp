#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace kestrava::platform {

std::string system_error_text(int code) {
  char buffer[256] = {};
  // The GNU variant may return a static text instead of filling the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

}  // namespace kestrava::platform
