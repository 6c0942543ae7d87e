#include "shell/address_check.h"

#include <regex>

namespace kestrava::shell {

// The check accepts exactly what "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+" accepts: the
// scheme, one word character and one more character. It is written without `+` because
// libstdc++'s matcher recurses once per repeated character, and a long address from the page
// would otherwise overflow the main thread's stack.
bool address_allowed(const std::string& address) {
  static const std::regex pattern(R"(^(mailto:|tel:|https?://)\w.)", std::regex::ECMAScript);
  return std::regex_search(address, pattern);
}

bool opens_in_browser(const std::string& address) {
  return (address.starts_with("http://") || address.starts_with("https://")) &&
         address_allowed(address);
}

}  // namespace kestrava::shell
