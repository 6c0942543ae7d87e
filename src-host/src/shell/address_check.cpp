#include "shell/address_check.h"

#include <regex>

namespace kestrava::shell {

bool address_allowed(const std::string& address) {
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)",
                                  std::regex::ECMAScript);
  return std::regex_search(address, pattern);
}

}  // namespace kestrava::shell
