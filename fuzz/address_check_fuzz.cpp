// An address handed to the external-open facility. The check must accept exactly what the
// pattern "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" accepts, written out here as the
// oracle; that form recurses once per character in libstdc++'s matcher, so the oracle only
// judges addresses short enough for it, while the check itself takes every length.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "shell/address_check.h"

namespace {

constexpr std::size_t kOracleLength = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                                  std::regex::ECMAScript);
  const std::string address(reinterpret_cast<const char*>(data), size);
  const bool allowed = kestrava::shell::address_allowed(address);
  if (size <= kOracleLength && allowed != std::regex_search(address, pattern)) {
    std::fprintf(stderr, "address_check: %s for a %zu-byte address the pattern %s\n",
                 allowed ? "allowed" : "refused", size, allowed ? "refuses" : "allows");
    std::abort();
  }
  return 0;
}
