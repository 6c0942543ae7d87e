#include "random_token.h"

#include <sys/random.h>

#include <array>
#include <cerrno>

namespace kestrava::control_plane {

Result<std::string> random_token() {
  std::array<unsigned char, 32> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Error("getrandom failed");
    filled += static_cast<std::size_t>(n);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  for (auto b : bytes) {
    token += kDigits[b >> 4];
    token += kDigits[b & 0x0F];
  }
  return token;
}

}  // namespace kestrava::control_plane
