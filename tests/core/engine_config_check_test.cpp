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

// An inbound with `fields` beside a loopback listener.
json inbound_with(const json& fields) {
  json inbound = {{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}};
  inbound.update(fields);
  return {{"inbounds", {inbound}}};
}

// A document the check must refuse, and the field its refusal names.
struct Refusal {
  const char* what;
  std::string config;
  const char* field;
};

class EngineConfigCheckTest : public testing::Test {
 protected:
  void ExpectRefused(const std::vector<Refusal>& cases) const {
    for (const Refusal& c : cases) {
      SCOPED_TRACE(c.what);
      const Status s = check(c.config);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.message().rfind("the configuration was refused: ", 0), 0u) << s.message();
      EXPECT_NE(s.message().find(c.field), std::string::npos) << s.message();
    }
  }
  fs::path data_dir() const { return tmp_.path() / "io.kestrava.desktop"; }
  fs::path engine_dir() const { return data_dir() / "engine"; }
  Status check(const std::string& text) const {
    return check_engine_config(text, engine_dir()).status();
  }
  test::TempDir tmp_;
};

TEST_F(EngineConfigCheckTest, RefusesWhatReachesBeyondTheMachineOrTheDataFolder) {
  const std::string outside = (tmp_.path() / "autostart" / "run.desktop").generic_string();
  const std::vector<Refusal> cases = {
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
       "inbounds[0].LISTEN"},
      {"an external UI download address",
       document({{"experimental",
                  {{"clash_api",
                    {{"external_ui", "ui"},
                     {"external_ui_download_url", "https://example.test/ui.zip"}}}}}}),
       "experimental.clash_api.external_ui_download_url"},
      {"log output in /tmp", document({{"log", {{"output", "/tmp/x"}}}}), "log.output"},
      {"log output over the proxy record beside the engine's folder",
       document({{"log", {{"output", "../proxy-before.txt"}}}}), "log.output"},
      {"log output naming the engine record by its full path",
       document({{"log", {{"output", (data_dir() / "engine.json").generic_string()}}}}),
       "log.output"},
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
  ExpectRefused(cases);
}

TEST_F(EngineConfigCheckTest, RefusesWhatItCannotRead) {
  for (const char* text : {"", "not json", "[1,2]", "{\"inbounds\": [", "null"}) {
    SCOPED_TRACE(text);
    const Status s = check(text);
    EXPECT_EQ(s.message(), "the configuration was refused: it is not a JSON object");
  }
}

TEST_F(EngineConfigCheckTest, AcceptsLoopbackListenersAndPathsInsideTheEnginesFolder) {
  const std::string inside = (engine_dir() / "cache.db").generic_string();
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
      // Keys that are the document's own data: header names, domains.
      document(
          {{"outbounds",
            {{{"type", "vmess"},
              {"tag", "node"},
              {"alterId", 0},
              {"transport", {{"type", "ws"}, {"headers", {{"Host", "cdn.example"}}}}}}}},
           {"dns",
            {{"servers",
              {{{"type", "hosts"}, {"tag", "h"}, {"predefined", {{"NAS.lan", "10.0.0.2"}}}}}}}}}),
      document(
          {{"endpoints", {{{"type", "wireguard"}, {"tag", "wg"}, {"address", {"10.0.0.2/32"}}}}}}),
      document(inbound_with({{"type", "hysteria2"}, {"masquerade", "https://example.test"}})),
      document(inbound_with({{"set_system_proxy", false}})),
      // Comments, as the engine reads them.
      "// the node list\n{\"inbounds\": [{\"type\": \"mixed\", \"listen\": \"127.0.0.1\"}]}",
  };
  for (const std::string& config : accepted) {
    SCOPED_TRACE(config);
    const Status s = check(config);
    EXPECT_TRUE(s.ok()) << s.message();
  }
}

// What the engine's reader would read as a field the check never looked at, what listens,
// joins a network, serves files or runs a program, and what reaches outside the engine's
// folder: each refused, naming the field.
TEST_F(EngineConfigCheckTest, RefusesWhatTheEngineWouldReadOtherwiseOrThatOpensTheMachine) {
  const std::vector<Refusal> cases = {
      {"a second listen spelled with U+0130",
       R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","l\u0130sten":"::"}]})",
       "inbounds[0].\"l\\u0130sten\""},
      {"a section spelled with U+0130", R"({"\u0130nbounds":[{"type":"mixed","listen":"::"}]})",
       "\"\\u0130nbounds\""},
      {"a section spelled with U+0131", R"({"exper\u0131mental":{"debug":{"listen":":6060"}}})",
       "\"exper\\u0131mental\""},
      {"a key spelled with U+017F", R"({"log":{"output":"a.log","output":"b","\u017F":1}})",
       "log.\"\\u017f\""},
      {"a key spelled with U+212A",
       R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","tls":{"\u212Aey_path":"/k"}}]})",
       "inbounds[0].tls.\"\\u212aey_path\""},
      {"VMess's field in lower case",
       document({{"outbounds", {{{"type", "vmess"}, {"alterid", 0}}}}}), "outbounds[0].alterid"},
      {"a section the program does not know", document({{"providers", json::array()}}),
       "providers"},
      {"a WireGuard endpoint with a listen port",
       document({{"endpoints", {{{"type", "wireguard"}, {"listen_port", 51820}}}}}),
       "endpoints[0].listen_port"},
      {"a Tailscale endpoint",
       document({{"endpoints", {{{"type", "tailscale"}, {"state_directory", "ts"}}}}}),
       "endpoints[0]"},
      {"a service", document({{"services", {{{"type", "derp"}, {"listen", "127.0.0.1"}}}}}),
       "services[0]"},
      {"the debug listener",
       document({{"experimental", {{"debug", {{"listen", "127.0.0.1:6060"}}}}}}),
       "experimental.debug.listen"},
      {"the tor outbound",
       document({{"outbounds", {{{"type", "tor"}, {"torrc", {{"SocksPort", "0.0.0.0:9050"}}}}}}}),
       "outbounds[0]"},
      {"certificates by ACME",
       document(inbound_with({{"tls", {{"acme", {{"domain", {"x.test"}}}}}}})),
       "inbounds[0].tls.acme"},
      {"a file masquerade as a URL",
       document(inbound_with({{"type", "hysteria2"}, {"masquerade", "file:///home"}})),
       "inbounds[0].masquerade"},
      {"a file masquerade in capitals",
       document(inbound_with({{"type", "hysteria2"}, {"masquerade", "FILE:///home"}})),
       "inbounds[0].masquerade"},
      {"a file masquerade as an object",
       document(inbound_with(
           {{"type", "hysteria2"}, {"masquerade", {{"type", "file"}, {"directory", "/"}}}})),
       "inbounds[0].masquerade"},
      {"the system proxy switched by the engine",
       document(inbound_with({{"set_system_proxy", true}})), "inbounds[0].set_system_proxy"},
      {"the system proxy switched, in capitals",
       document(inbound_with({{"Set_System_Proxy", true}})), "inbounds[0].Set_System_Proxy"},
      {"the UI served from $HOME",
       document({{"experimental", {{"clash_api", {{"external_ui", "$HOME"}}}}}}),
       "experimental.clash_api.external_ui"},
      {"the UI served from ${HOME} inside the folder",
       document({{"experimental", {{"clash_api", {{"external_ui", "ui/${HOME}"}}}}}}),
       "experimental.clash_api.external_ui"},
      {"the UI serving the engine's folder itself",
       document({{"experimental", {{"clash_api", {{"external_ui", "."}}}}}}),
       "experimental.clash_api.external_ui"},
      {"the UI serving the data folder",
       document({{"experimental", {{"clash_api", {{"external_ui", ".."}}}}}}),
       "experimental.clash_api.external_ui"},
      {"a key inside a map's struct value",
       document(inbound_with(
           {{"type", "trojan"},
            {"fallback_for_alpn", {{"h2", {{"server", "127.0.0.1"}, {"Server_Port", 80}}}}}})),
       "inbounds[0].fallback_for_alpn.h2.Server_Port"},
      {"a document nested beyond any configuration",
       R"({"route":{"rules":[)" + std::string(100, '[') + std::string(100, ']') + "]}}",
       "is nested too deeply"},
  };
  ExpectRefused(cases);
}

// The engine gets the tree that was checked: no comment (whose end the two readers might see
// differently) and no second spelling of a key survive into its text.
TEST_F(EngineConfigCheckTest, TheTextForTheEngineIsTheCheckedTree) {
  const std::string text =
      "// a comment ended by a carriage return\r{\"log\":{\"level\":\"warn\"},"
      "/* inline */ \"log\":{\"level\":\"info\"},\"route\":{\"final\":\"n\"}}";
  Result<json> document = check_engine_config(text, engine_dir());
  ASSERT_TRUE(document.ok()) << document.message();
  EXPECT_EQ(engine_config_text(*document), R"({"log":{"level":"info"},"route":{"final":"n"}})");
}

TEST_F(EngineConfigCheckTest, AcceptsTheDemoServicesDocument) {
  const Status s = check(test::kDemoSubscription);
  EXPECT_TRUE(s.ok()) << s.message();
}

}  // namespace
}  // namespace kestrava
