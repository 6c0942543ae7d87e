#include "shell/permission_set.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "null_backend.h"
#include "shell/facilities.h"
#include "shell/operations.h"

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

// Every operation the window shell can offer: both facilities', the application's and the
// window's.
Operations offered_operations(test::NullBackend& backend) {
  Operations operations;
  const AppInfo info{"name", "0.0.0", "identifier"};
  for (const Facility& facility : {external_open_facility(), dialog_facility()})
    facility.install(operations, backend, info);
  add_app_operations(operations, info);
  add_window_operations(operations, backend);
  return operations;
}

// A grant is either an operation the shell offers or a reservation that says why it does
// not; the grants hold in the main window, for the host's own page only.
TEST(PermissionSet, EveryGrantIsOfferedOrReservedWithItsReason) {
  const PermissionSet set = shipped_set();
  test::NullBackend backend;
  const Operations offered = offered_operations(backend);
  ASSERT_FALSE(set.granted.empty());
  for (const std::string& operation : set.granted) {
    const auto reserved = set.reserved.find(operation);
    if (reserved == set.reserved.end()) {
      EXPECT_NE(offered.find(operation), nullptr)
          << operation << " is granted, not offered and not reserved";
    } else {
      EXPECT_EQ(offered.find(operation), nullptr) << operation << " is offered: no longer reserved";
      EXPECT_FALSE(reserved->second.empty()) << operation;
    }
  }
  for (const auto& [operation, reason] : set.reserved)
    EXPECT_TRUE(set.granted.contains(operation)) << operation << " is reserved but not granted";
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
    if (!checked.ok())
      EXPECT_NE(checked.message().find(c.operation), std::string::npos) << checked.message();
  }
}

TEST(PermissionSet, HostCommandsNeedNoGrantButOnlyServeTheHostsOwnPage) {
  const PermissionSet set = shipped_set();
  EXPECT_TRUE(check_command(set, kHost, Caller{"main", kHost}, "status").ok());
  EXPECT_FALSE(check_command(set, kHost, Caller{"main", "http://127.0.0.1:9"}, "status").ok());
  EXPECT_FALSE(check_command(set, kHost, Caller{"other", kHost}, "status").ok());
}

TEST(PermissionSet, DenialsWinOverGrantsAndBadTextIsAnError) {
  auto parsed =
      parse_permission_set(R"({"identifier":"x","windows":["main"],"content":"local",)"
                           R"("permissions":["a:b","c:d"],"denials":["c:d","e:f"],)"
                           R"("reserved":[{"reason":"why","operations":["e:f","g:h"]}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->granted, (std::set<std::string>{"a:b", "g:h"}));
  EXPECT_EQ(parsed->reserved, (std::map<std::string, std::string>{{"g:h", "why"}}));
  for (
      const char* text : {
          "{",
          R"({"identifier":"x"})",
          // Offered and reserved, reserved twice, reserved without a reason.
          R"({"windows":[],"content":"local","permissions":["a:b"],"reserved":[{"reason":"r","operations":["a:b"]}]})",
          R"({"windows":[],"content":"local","permissions":[],"reserved":[{"reason":"r","operations":["a:b"]},{"reason":"s","operations":["a:b"]}]})",
          R"({"windows":[],"content":"local","permissions":[],"reserved":[{"reason":"","operations":["a:b"]}]})",
      }) {
    const auto refused = parse_permission_set(text);
    EXPECT_FALSE(refused.ok()) << text;
    EXPECT_FALSE(refused.message().empty()) << text;
  }
}

}  // namespace
}  // namespace kestrava::shell
