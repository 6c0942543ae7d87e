/*
 * Fills a string with a single BCryptGenRandom call and turns a failing status into hexadecimal
 * error text.
 */
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>

#include "platform/random_bytes.h"

namespace kestrava::platform {

Result<std::string> random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  const NTSTATUS status =
      BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()), static_cast<ULONG>(count),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  // Negative NTSTATUS values are errors; the code comes back as the result, so GetLastError() is
  // not consulted.
  if (status < 0) {
    char code[16];
    std::snprintf(code, sizeof code, "%08lx", static_cast<unsigned long>(status));
    return Status::Error(std::string("read random bytes: BCryptGenRandom failed (status 0x") +
                         code + ")");
  }
  return bytes;
}

}  // namespace kestrava::platform
