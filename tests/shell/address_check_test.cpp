#include "shell/address_check.h"

#include <gtest/gtest.h>

namespace kestrava::shell {
namespace {

struct Case {
  const char* address;
  bool allowed;
};

TEST(AddressCheck, OpensOnlyMailTelephoneAndWebAddressesWithEnoughAfterTheScheme) {
  const Case cases[] = {
      {"https://ab", true},
      {"https://a", false},  // one character is too few
      {"http://example.com/path?q=1", true},
      {"https://kestrava.io", true},
      {"mailto:someone@example.com", true},
      {"mailto:a", false},
      {"tel:0123456", true},
      {"tel:+49123", false},  // "+" is not a word character
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},  // the check is case-sensitive
      {" https://example.com", false},
      {"https://", false},
      {"https:///ab", false},
      {"", false},
      {"x https://example.com", false},
      {"https://a\nb", false},  // the character after the word character is not a line break
  };
  for (const Case& c : cases) EXPECT_EQ(address_allowed(c.address), c.allowed) << c.address;
}

TEST(AddressCheck, HandsOnlyWebAddressesThatPassTheCheckToTheBrowser) {
  const Case cases[] = {
      {"https://example.org/page", true},
      {"http://127.0.0.1:8080/x", true},
      {"https://a", false},  // fails the address check
      {"mailto:someone@example.com", false},
      {"tel:0123456", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"kestrava://localhost/index.html", false},
  };
  for (const Case& c : cases) EXPECT_EQ(opens_in_browser(c.address), c.allowed) << c.address;
}

// The page decides how long an address is; a very long one must be judged, not crash the host.
TEST(AddressCheck, JudgesAVeryLongAddressWithoutExhaustingTheStack) {
  const std::string long_tail(5'000'000, 'a');
  EXPECT_TRUE(address_allowed("https://" + long_tail));
  EXPECT_FALSE(address_allowed("file://" + long_tail));
}

}  // namespace
}  // namespace kestrava::shell
