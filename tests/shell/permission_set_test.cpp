#include "shell/permission_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kestrava::shell {
namespace {

constexpr const char* kHost = "kestrava://localhost";

PermissionSet shipped_set() {
  std::ifstream in(KESTRAVA_PERMISSIONS_FILE);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = parse_permission_set(text);
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? *parsed : PermissionSet{};
}

TEST(PermissionSet, GrantsTheNinetySevenOperationsToTheMainWindowOnly) {
  const PermissionSet set = shipped_set();
  EXPECT_EQ(set.granted.size(), 97u);
  EXPECT_EQ(set.windows, std::set<std::string>{"main"});
  EXPECT_TRUE(set.local_only);
}

struct Case {
  const char* operation;
  const char* window;
  const char* origin;
  bool allowed;
};

TEST(PermissionSet, RefusesWhatIsNotGrantedOrComesFromElsewhere) {
  const PermissionSet set = shipped_set();
  const Case cases[] = {
      {"dialog:message", "main", kHost, true},
      {"opener:open-url", "main", kHost, true},
      {"window:inner-size", "main", kHost, true},
      {"window:hide", "main", kHost, true},
      {"window:internal-toggle-maximize", "main", kHost, true},
      {"dialog:confirm", "main", kHost, false},
      {"dialog:open", "main", kHost, false},
      {"dialog:save", "main", kHost, false},
      {"window:set-size", "main", kHost, false},
      {"window:set-position", "main", kHost, false},
      {"window:set-title", "main", kHost, false},
      {"window:set-focus", "main", kHost, false},
      {"webview:create", "main", kHost, false},
      {"opener:open-path", "main", kHost, false},
      {"shell:spawn", "main", kHost, false},
      {"window:inner-size", "second", kHost, false},
      {"window:inner-size", "main", "http://127.0.0.1:8080", false},
      {"dialog:message", "main", "kestrava://evil", false},
      {"dialog:message", "main", "null", false},
  };
  for (const Case& c : cases) {
    const Status checked = check_operation(set, kHost, Caller{c.window, c.origin}, c.operation);
    EXPECT_EQ(checked.ok(), c.allowed) << c.operation << " " << c.window << " " << c.origin;
    if (!checked.ok()) EXPECT_NE(checked.message().find(c.operation), std::string::npos) << checked.message();
  }
}

TEST(PermissionSet, HostCommandsNeedNoGrantButOnlyServeTheHostsOwnPage) {
  const PermissionSet set = shipped_set();
  EXPECT_TRUE(check_command(set, kHost, Caller{"main", kHost}, "status").ok());
  EXPECT_FALSE(check_command(set, kHost, Caller{"main", "http://127.0.0.1:9"}, "status").ok());
  EXPECT_FALSE(check_command(set, kHost, Caller{"other", kHost}, "status").ok());
}

TEST(PermissionSet, DenialsWinOverGrantsAndBadTextIsAnError) {
  auto parsed = parse_permission_set(
      R"({"identifier":"x","windows":["main"],"content":"local",)"
      R"("permissions":["a:b","c:d"],"denials":["c:d"]})");
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->granted, std::set<std::string>{"a:b"});
  EXPECT_FALSE(parse_permission_set("{").ok());
  EXPECT_FALSE(parse_permission_set(R"({"identifier":"x"})").message().empty());
}

}  // namespace
}  // namespace kestrava::shell
