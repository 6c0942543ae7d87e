/*
 * Fills a string from getrandom in a loop, since one call may deliver fewer bytes than were asked
 * for.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/random_bytes.h"
#include "platform/system_error.h"

namespace kestrava::platform {

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (got < 0) {
      // A signal came before any byte was copied: the same request is repeated.
      if (errno == EINTR) continue;
      return Status::Error("read random bytes: " + last_system_error_text());
    }
    filled += static_cast<std::size_t>(got);
  }
  return bytes;
}

}  // namespace kestrava::platform
