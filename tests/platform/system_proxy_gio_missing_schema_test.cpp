// Runs with no GSettings schemas installed (an empty XDG_DATA_DIRS).
#include <gtest/gtest.h>

#include "core/app_state.h"
#include "core/bridge.h"
#include "host_support.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

TEST(GnomeProxyMissingTest, MissingSchemaIsAnErrorAndTheFlagKeepsItsValue) {
  const std::string expected = "GSettings schema org.gnome.system.proxy is not installed";
  EXPECT_EQ(platform::write_system_proxy(true).message(), expected);
  test::TempDir tmp;
  AppState state;
  auto bridge = test::bridge_for(state, test::test_env(tmp.path()));
  for (bool enable : {true, false}) {
    test::Answer answer = test::call(*bridge, "set_system_proxy", {{"enable", enable}});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.json, nlohmann::json(expected).dump());
  }
  EXPECT_EQ(test::call(*bridge, "status").json,
            R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
}

}  // namespace
}  // namespace kestrava
