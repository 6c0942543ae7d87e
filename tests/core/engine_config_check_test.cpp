#include "core/engine_config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "demo_subscription.h"
#include "temp_dir.h"

namespace kestrava {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A document the engine accepts, changed by `patch` (a JSON merge patch).
std::string document(const json& patch) {
  json base = {
      {"log", {{"level", "info"}}},
      {"inbounds",
       {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}}},
      {"outbounds",
       {{{"type", "socks"}, {"tag", "node"}, {"server", "198.51.100.7"}, {"server_port", 1080}}}},
      {"route", {{"final", "node"}}}};
  base.merge_patch(patch);
  return base.dump();
}

json inbound_listening(const json& listen) {
  json inbound = {{"type", "mixed"}, {"tag", "in"}, {"listen_port", 2080}};
  if (!listen.is_null()) inbound["listen"] = listen;
  return {{"inbounds", {inbound}}};
}

class EngineConfigCheckTest : public testing::Test {
 protected:
  fs::path data_dir() const { return tmp_.path() / "io.kestrava.desktop"; }
  test::TempDir tmp_;
};

TEST_F(EngineConfigCheckTest, RefusesWhatReachesBeyondTheMachineOrTheDataFolder) {
  const std::string outside = (tmp_.path() / "autostart" / "run.desktop").generic_string();
  struct Case {
    const char* what;
    std::string config;
    const char* field;  // named in the refusal
  };
  const std::vector<Case> cases = {
      {"listen on every IPv4 interface", document(inbound_listening("0.0.0.0")),
       "inbounds[0].listen"},
      {"listen on every IPv6 interface", document(inbound_listening("::")), "inbounds[0].listen"},
      {"listen on a LAN address", document(inbound_listening("192.168.1.20")),
       "inbounds[0].listen"},
      {"no listen address (every interface)", document(inbound_listening(nullptr)),
       "inbounds[0].listen"},
      {"listen given as a number", document(inbound_listening(0)), "inbounds[0].listen"},
      {"the second inbound on the network",
       document({{"inbounds",
                  {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}},
                   {{"type", "socks"}, {"listen", "0.0.0.0"}, {"listen_port", 1081}}}}}),
       "inbounds[1].listen"},
      {"the key spelled in capitals",
       document(
           {{"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"LISTEN", "0.0.0.0"}}}}}),
       "inbounds[0].listen"},
      {"an external UI download address",
       document({{"experimental",
                  {{"clash_api",
                    {{"external_ui", "ui"},
                     {"external_ui_download_url", "https://example.test/ui.zip"}}}}}}),
       "experimental.clash_api.external_ui_download_url"},
      {"log output in /tmp", document({{"log", {{"output", "/tmp/x"}}}}), "log.output"},
      {"log output in the autostart folder", document({{"log", {{"output", outside}}}}),
       "log.output"},
      {"log output climbing out", document({{"log", {{"output", "../../x"}}}}), "log.output"},
      {"cache file outside",
       document({{"experimental", {{"cache_file", {{"enabled", true}, {"path", outside}}}}}}),
       "experimental.cache_file.path"},
      {"external UI folder outside",
       document({{"experimental", {{"clash_api", {{"external_ui", outside}}}}}}),
       "experimental.clash_api.external_ui"},
      {"controller on every interface",
       document({{"experimental", {{"clash_api", {{"external_controller", "0.0.0.0:9090"}}}}}}),
       "experimental.clash_api.external_controller"},
      {"controller without a host",
       document({{"experimental", {{"clash_api", {{"external_controller", ":9090"}}}}}}),
       "experimental.clash_api.external_controller"},
      {"v2ray API on the network",
       document({{"experimental", {{"v2ray_api", {{"listen", "10.0.0.5:8080"}}}}}}),
       "experimental.v2ray_api.listen"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Status s = check_engine_config(c.config, data_dir());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().rfind("the configuration was refused: ", 0), 0u) << s.message();
    EXPECT_NE(s.message().find(c.field), std::string::npos) << s.message();
  }
}

TEST_F(EngineConfigCheckTest, RefusesWhatItCannotRead) {
  for (const char* text : {"", "not json", "[1,2]", "{\"inbounds\": [", "null"}) {
    SCOPED_TRACE(text);
    const Status s = check_engine_config(text, data_dir());
    EXPECT_EQ(s.message(), "the configuration was refused: it is not a JSON object");
  }
}

TEST_F(EngineConfigCheckTest, AcceptsLoopbackListenersAndPathsInsideTheDataFolder) {
  const std::string inside = (data_dir() / "cache.db").generic_string();
  const std::vector<std::string> accepted = {
      document(json::object()),
      document(inbound_listening("::1")),
      document(inbound_listening("127.0.0.53")),
      document(inbound_listening("::ffff:127.0.0.1")),
      // A tun inbound has no listener of its own.
      document({{"inbounds", {{{"type", "tun"}, {"address", {"172.19.0.1/30"}}}}}}),
      document({{"log", {{"output", "box.log"}}}}),
      document({{"log", {{"output", "logs/../box.log"}}}}),
      document({{"experimental",
                 {{"cache_file", {{"enabled", true}, {"path", inside}}},
                  {"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"external_ui", "ui"}}},
                  {"v2ray_api", {{"listen", "[::1]:8080"}}}}}}),
      document({{"experimental", {{"clash_api", {{"external_controller", "localhost:9090"}}}}}}),
      // Comments, as the engine reads them.
      "// the node list\n{\"inbounds\": [{\"type\": \"mixed\", \"listen\": \"127.0.0.1\"}]}",
  };
  for (const std::string& config : accepted) {
    SCOPED_TRACE(config);
    const Status s = check_engine_config(config, data_dir());
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

TEST_F(EngineConfigCheckTest, AcceptsTheDemoServicesDocument) {
  const Status s = check_engine_config(test::kDemoSubscription, data_dir());
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
}  // namespace kestrava
