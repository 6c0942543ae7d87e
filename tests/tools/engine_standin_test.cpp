// The engine stand-in through real ports: curl as the proxy client, SOCKS5 node servers as
// the outbounds, an HTTP server as the destination.
#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"

namespace kestrava::test {
namespace {

using nlohmann::json;

// How curl reaches the destination through the engine's one port.
struct ProxyClient {
  const char* name;
  std::vector<std::string> curl_args;  // the proxy URL's scheme and options
  const char* host;                    // destination host as the client names it
};

const std::vector<ProxyClient> kClients = {
    {"socks5 with a domain name", {"-x", "socks5h://"}, "localhost"},
    {"socks5 with an IPv4 address", {"-x", "socks5://"}, "127.0.0.1"},
    {"HTTP absolute URI", {"-x", "http://"}, "127.0.0.1"},
    {"HTTP CONNECT", {"-p", "-x", "http://"}, "127.0.0.1"},
};

RunResult curl_through(const ProxyClient& client, std::uint16_t proxy_port,
                       const std::string& url) {
  std::vector<std::string> argv = {"curl", "-fsS", "--max-time", "20"};
  for (std::size_t i = 0; i < client.curl_args.size(); ++i) {
    bool is_scheme = client.curl_args[i].ends_with("://");
    argv.push_back(is_scheme ? client.curl_args[i] + "127.0.0.1:" + std::to_string(proxy_port)
                             : client.curl_args[i]);
  }
  argv.push_back(url);
  return run_to_end(argv);
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

json document(std::uint16_t listen_port, const std::string& final_tag, std::uint16_t jp_port,
              std::uint16_t us_port) {
  return {
      {"inbounds",
       {{{"type", "mixed"},
         {"tag", "mixed-in"},
         {"listen", "127.0.0.1"},
         {"listen_port", listen_port}}}},
      {"outbounds",
       {{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"JP-Tokyo", "US-LA"}}},
        {{"type", "socks"}, {"tag", "JP-Tokyo"}, {"server", "127.0.0.1"}, {"server_port", jp_port}},
        {{"type", "socks"}, {"tag", "US-LA"}, {"server", "127.0.0.1"}, {"server_port", us_port}},
        {{"type", "direct"}, {"tag", "direct"}},
        {{"type", "block"}, {"tag", "block"}},
        {{"type", "dns"}, {"tag", "dns-out"}}}},
      {"route", {{"final", final_tag}}},
  };
}

std::uint16_t port_of(const std::string& listening_line) {
  return static_cast<std::uint16_t>(
      std::stoi(listening_line.substr(listening_line.rfind(':') + 1)));
}

class EngineStandin : public ::testing::Test {
 protected:
  void SetUp() override {
    jp_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SOCKS_NODE_PATH, "--listen", "127.0.0.1:0", "--name", "JP-Tokyo"},
        dir_.path());
    us_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SOCKS_NODE_PATH, "--listen", "127.0.0.1:0", "--name", "US-LA"},
        dir_.path());
    jp_port_ = port_of(jp_->first_line());
    us_port_ = port_of(us_->first_line());
  }

  // Starts the engine on `doc` and waits for its listener.
  std::unique_ptr<ChildProcess> start_engine(const json& doc) {
    auto path = dir_.write("config-" + std::to_string(++configs_) + ".json", doc.dump());
    auto engine = std::make_unique<ChildProcess>(
        std::vector<std::string>{ENGINE_PATH, "run", "-c", path.string()}, dir_.path());
    const auto port = doc["inbounds"][0]["listen_port"].get<std::uint16_t>();
    EXPECT_TRUE(wait_until_listening(port, *engine)) << engine->err();
    return engine;
  }

  TempDir dir_;
  DestinationServer destination_;
  std::unique_ptr<ChildProcess> jp_, us_;
  std::uint16_t jp_port_ = 0, us_port_ = 0;
  int configs_ = 0;
};

TEST_F(EngineStandin, VersionProbeExitsZeroWithAVersionLine) {
  auto r = run_to_end({ENGINE_PATH, "version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(r.out.starts_with("sing-box version 1.13.11")) << r.out;
}

// Every kind of client reaches the destination, and only the node that route.final names
// (through urltest to its first member; none for direct) sees the connection.
TEST_F(EngineStandin, TrafficLeavesThroughTheFinalOutbound) {
  struct Case {
    const char* final_tag;
    const char* carrier;  // the node expected to carry the traffic, or "" for none
  };
  for (const Case c : {Case{"US-LA", "US-LA"}, Case{"JP-Tokyo", "JP-Tokyo"},
                       Case{"auto", "JP-Tokyo"}, Case{"direct", ""}}) {
    SCOPED_TRACE(c.final_tag);
    const auto port = free_port();
    auto engine = start_engine(document(port, c.final_tag, jp_port_, us_port_));
    const std::size_t jp_before = count_lines_with(jp_->err(), " CONNECT ");
    const std::size_t us_before = count_lines_with(us_->err(), " CONNECT ");
    for (const auto& client : kClients) {
      SCOPED_TRACE(client.name);
      std::string url = "http://" + std::string(client.host) + ":" +
                        std::to_string(destination_.port()) + "/hello";
      auto r = curl_through(client, port, url);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.out, DestinationServer::kHello);
    }
    const std::size_t n = kClients.size();
    const std::string carrier = c.carrier;
    EXPECT_EQ(count_lines_with(jp_->err(), " CONNECT ") - jp_before, carrier == "JP-Tokyo" ? n : 0);
    EXPECT_EQ(count_lines_with(us_->err(), " CONNECT ") - us_before, carrier == "US-LA" ? n : 0);
    if (!carrier.empty()) {
      auto log = carrier == "JP-Tokyo" ? jp_->err() : us_->err();
      // The domain name reaches the node unresolved.
      EXPECT_NE(log.find(carrier + " CONNECT localhost:" + std::to_string(destination_.port())),
                std::string::npos)
          << log;
    }
  }
}

TEST_F(EngineStandin, ReachesIPv6Destinations) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  DestinationServer v6("::1");
  const auto port = free_port();
  auto engine = start_engine(document(port, "US-LA", jp_port_, us_port_));
  std::string url = "http://[::1]:" + std::to_string(v6.port()) + "/hello";
  for (const auto& client : kClients) {
    SCOPED_TRACE(client.name);
    auto r = curl_through(client, port, url);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, DestinationServer::kHello);
  }
  EXPECT_NE(us_->err().find("US-LA CONNECT [::1]:" + std::to_string(v6.port())), std::string::npos)
      << us_->err();
}

// An outbound type the engine cannot carry is refused per connection, with its reason.
TEST_F(EngineStandin, RefusesConnectionsForOutboundsItCannotCarry) {
  const auto port = free_port();
  auto engine = start_engine(document(port, "block", jp_port_, us_port_));
  const std::string url = "http://127.0.0.1:" + std::to_string(destination_.port()) + "/hello";

  auto socks = curl_through(kClients[0], port, url);
  EXPECT_NE(socks.exit_code, 0);
  EXPECT_EQ(socks.out, "");

  auto http = run_to_end({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-x",
                          "http://127.0.0.1:" + std::to_string(port), url});
  EXPECT_EQ(http.exit_code, 0) << http.err;
  EXPECT_NE(http.out.find("block"), std::string::npos) << http.out;
  EXPECT_TRUE(http.out.ends_with("\n502")) << http.out;
  EXPECT_EQ(count_lines_with(jp_->err() + us_->err(), " CONNECT "), 0u);
}

// A node that cannot reach the destination makes the client's request fail, not hang.
TEST_F(EngineStandin, ReportsAnUnreachableDestinationToTheClient) {
  const auto port = free_port();
  auto engine = start_engine(document(port, "JP-Tokyo", jp_port_, us_port_));
  const std::string closed = "http://127.0.0.1:" + std::to_string(free_port()) + "/";
  for (const auto& client : kClients) {
    SCOPED_TRACE(client.name);
    EXPECT_NE(curl_through(client, port, closed).exit_code, 0);
  }
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

const std::string kGreeting = bytes({5, 1, 0});  // SOCKS5, one method: no authentication
const std::string kNoAuthentication = bytes({5, 0});

std::string socks_connect(std::uint16_t port) {
  return kGreeting + bytes({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF});
}

// A SOCKS5 reply with the bound address 0.0.0.0:0.
std::string socks_reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

std::string http_error(const std::string& status, const std::string& message) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(message.size() + 1) + "\r\nConnection: close\r\n\r\n" + message + "\n";
}

// Clients that break the protocol or ask for what cannot be carried get the protocol's own
// answer, to the byte, and the server's log says why.
TEST_F(EngineStandin, FailedRequestsAreAnsweredAndLogged) {
  const std::uint16_t closed = free_port();
  const std::string to_closed = "127.0.0.1:" + std::to_string(closed);
  const std::string node = "SOCKS5 server 127.0.0.1:" + std::to_string(jp_port_);
  const std::string long_name(300, 'a');
  struct Case {
    const char* name;
    const char* final_tag;  // the engine's route; nullptr: the request goes to the JP-Tokyo node
    std::string request;
    std::string reply;
    std::string log;  // a line the server writes to standard error; empty: none is checked
  };
  const std::vector<Case> cases = {
      {"SOCKS5 client that wants authentication", "JP-Tokyo", bytes({5, 1, 2}), bytes({5, 0xFF}),
       "inbound/mixed: SOCKS5 client offers no method without authentication\n"},
      {"SOCKS5 BIND", "JP-Tokyo", kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
       kNoAuthentication + socks_reply(7), "inbound/mixed: SOCKS5 command not supported\n"},
      {"SOCKS5 unknown address type", "JP-Tokyo", kGreeting + bytes({5, 1, 0, 9}),
       kNoAuthentication + socks_reply(8), "inbound/mixed: SOCKS5 address type not supported\n"},
      {"SOCKS5 request of another version", "JP-Tokyo", kGreeting + bytes({4, 1, 0, 1}),
       kNoAuthentication, "inbound/mixed: bad SOCKS5 request\n"},
      {"SOCKS5 to a closed port, direct", "direct", socks_connect(closed),
       kNoAuthentication + socks_reply(5),
       "outbound/direct: " + to_closed + ": connect " + to_closed + ": Connection refused\n"},
      {"SOCKS5 to a closed port, through a node", "JP-Tokyo", socks_connect(closed),
       kNoAuthentication + socks_reply(5),
       "outbound/JP-Tokyo: " + to_closed + ": " + node + " refused " + to_closed + " (reply 5)\n"},
      {"SOCKS5 through an outbound that cannot carry it", "block", socks_connect(closed),
       kNoAuthentication + socks_reply(2),
       "outbound/block: " + to_closed +
           ": outbound block of type \"block\" cannot carry connections here\n"},
      {"HTTP request for a path", "JP-Tokyo", "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
       http_error("400 Bad Request", "only CONNECT and absolute http:// requests are proxied"), ""},
      {"HTTP request line without a target", "JP-Tokyo", "GET\r\n\r\n",
       http_error("400 Bad Request", "bad request line"), ""},
      {"HTTP CONNECT without a port", "JP-Tokyo", "CONNECT localhost HTTP/1.1\r\n\r\n",
       http_error("400 Bad Request", "bad CONNECT target"), ""},
      {"HTTP URI with a port out of range", "JP-Tokyo",
       "GET http://127.0.0.1:65536/ HTTP/1.1\r\n\r\n",
       http_error("400 Bad Request", "bad host in request URI"), ""},
      {"HTTP to a closed port, through a node", "JP-Tokyo",
       "GET http://" + to_closed + "/ HTTP/1.1\r\n\r\n",
       http_error("502 Bad Gateway", node + " refused " + to_closed + " (reply 5)"), ""},
      {"HTTP to a name too long for SOCKS5", "JP-Tokyo",
       "GET http://" + long_name + "/ HTTP/1.1\r\n\r\n",
       http_error("502 Bad Gateway", "host name too long"),
       "outbound/JP-Tokyo: " + long_name + ":80: host name too long\n"},
      {"node: not a SOCKS5 client", nullptr, bytes({4, 1}), "", "JP-Tokyo not a SOCKS5 client\n"},
      {"node: BIND", nullptr, kGreeting + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
       kNoAuthentication + socks_reply(7), "JP-Tokyo SOCKS5 command not supported\n"},
      {"node: to a closed port", nullptr, socks_connect(closed), kNoAuthentication + socks_reply(5),
       "JP-Tokyo FAILED " + to_closed + ": connect " + to_closed + ": Connection refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ChildProcess> engine;
    std::uint16_t port = jp_port_;
    if (c.final_tag) {
      port = free_port();
      engine = start_engine(document(port, c.final_tag, jp_port_, us_port_));
    }
    ChildProcess& server = engine ? *engine : *jp_;
    EXPECT_EQ(exchange(port, c.request), c.reply);
    if (!c.log.empty()) EXPECT_TRUE(server.wait_for_err(c.log)) << server.err();
  }
}

std::string only_line(const std::string& text) {
  EXPECT_FALSE(text.empty());
  EXPECT_TRUE(text.ends_with('\n')) << text;
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  return text;
}

TEST_F(EngineStandin, BadConfigurationExitsWithAOneLineReason) {
  const auto busy_port = free_port();
  DestinationServer occupier;  // a listener the engine must not share
  struct Case {
    const char* name;
    std::string content;  // empty: the file does not exist
    std::string reason;   // part of the line on standard error
  };
  json no_inbound = document(busy_port, "US-LA", jp_port_, us_port_);
  no_inbound["inbounds"][0]["type"] = "tun";
  json no_port = document(busy_port, "US-LA", jp_port_, us_port_);
  no_port["inbounds"][0].erase("listen_port");
  // Numbers that are no port: a fraction, and one too large for any integer type (the JSON
  // reader keeps it as a floating-point value, which no integer conversion may be asked for).
  std::string huge_port = no_port.dump();
  huge_port.replace(huge_port.find("\"listen\""), 0,
                    "\"listen_port\":1" + std::string(90, '0') + ",");
  json fraction_port = document(busy_port, "US-LA", jp_port_, us_port_);
  fraction_port["inbounds"][0]["listen_port"] = 2080.5;
  json huge_server_port = document(busy_port, "US-LA", jp_port_, us_port_);
  huge_server_port["outbounds"][2]["server_port"] = 1e300;
  json listen_name = document(busy_port, "US-LA", jp_port_, us_port_);
  listen_name["inbounds"][0]["listen"] = "localhost";
  json no_server = document(busy_port, "US-LA", jp_port_, us_port_);
  no_server["outbounds"][2].erase("server");
  json socks4 = document(busy_port, "US-LA", jp_port_, us_port_);
  socks4["outbounds"][2]["version"] = "4";
  json loop = document(busy_port, "auto", jp_port_, us_port_);
  loop["outbounds"][0]["outbounds"] = {"auto"};
  json no_members = document(busy_port, "auto", jp_port_, us_port_);
  no_members["outbounds"][0]["outbounds"] = json::array();
  json controller_without_port = document(busy_port, "US-LA", jp_port_, us_port_);
  controller_without_port["experimental"] = {{"clash_api", {{"external_controller", "127.0.0.1"}}}};
  json controller_port_in_use = document(busy_port, "US-LA", jp_port_, us_port_);
  controller_port_in_use["experimental"] = {
      {"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(occupier.port())}}}};
  json no_outbounds = document(busy_port, "US-LA", jp_port_, us_port_);
  no_outbounds["outbounds"] = json::array();
  const std::vector<Case> cases = {
      {"missing file", "", "No such file"},
      {"invalid JSON", "{\"inbounds\": [", "decode config"},
      {"unknown final tag", document(busy_port, "NL-Amsterdam", jp_port_, us_port_).dump(),
       "NL-Amsterdam"},
      {"port in use", document(occupier.port(), "US-LA", jp_port_, us_port_).dump(), "in use"},
      {"no mixed inbound", no_inbound.dump(), "mixed"},
      {"mixed inbound without a port", no_port.dump(),
       ": inbound mixed: listen and listen_port are required\n"},
      {"mixed inbound with a port too large for any integer", huge_port,
       ": inbound mixed: listen and listen_port are required\n"},
      {"mixed inbound with a fractional port", fraction_port.dump(),
       ": inbound mixed: listen and listen_port are required\n"},
      {"socks outbound with a port too large for any integer", huge_server_port.dump(),
       ": outbound US-LA: socks needs server and server_port\n"},
      {"listen on a name", listen_name.dump(),
       "FATAL listen localhost:" + std::to_string(busy_port) + ": listen must be an IP address\n"},
      {"socks outbound without a server", no_server.dump(),
       ": outbound US-LA: socks needs server and server_port\n"},
      {"socks version 4", socks4.dump(), ": outbound US-LA: only SOCKS version 5 is supported\n"},
      {"urltest that names itself", loop.dump(), ": outbound auto: urltest members form a loop\n"},
      {"urltest without members", no_members.dump(), ": outbound auto: urltest has no members\n"},
      {"no outbounds", no_outbounds.dump(), ": no outbounds\n"},
      {"controller address without a port", controller_without_port.dump(),
       ": clash_api: bad external_controller 127.0.0.1\n"},
      {"controller port in use", controller_port_in_use.dump(),
       "FATAL start clash api: listen 127.0.0.1:" + std::to_string(occupier.port()) +
           ": cannot bind\n"},
      {"not an object", "[1]", ": configuration is not a JSON object\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir_.path() / (std::string(c.name) + ".json");
    if (!c.content.empty()) dir_.write(path.filename().string(), c.content);
    auto r = run_to_end({ENGINE_PATH, "run", "-c", path.string()});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(only_line(r.err).find(c.reason), std::string::npos) << r.err;
  }
}

TEST(EngineCommandLine, MistakesExitWithOneLine) {
  const std::string usage =
      "FATAL usage: sing-box version | sing-box run -c PATH | sing-box check -c PATH\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, usage},
      {{"run"}, usage},
      {{"check", "--config"}, usage},
      {{"serve", "-c", "config.json"}, usage},
      {{"run", "-c", "config.json", "extra"}, "FATAL unexpected argument: extra\n"},
      {{"--verbose", "version"}, "FATAL unexpected argument: --verbose\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {ENGINE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_to_end(argv);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> children;
  DIR* proc = opendir("/proc");
  while (auto* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces, so read after its last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) children.push_back(std::stoi(entry->d_name));
  }
  closedir(proc);
  return children;
}

// The host kills the engine without warning and may start the next one on the same
// configuration at once; the engine has no children that would outlive it.
TEST_F(EngineStandin, AKilledEngineLeavesNothingAndCanBeReplacedAtOnce) {
  const auto port = free_port();
  auto doc = document(port, "US-LA", jp_port_, us_port_);
  const std::string url = "http://127.0.0.1:" + std::to_string(destination_.port()) + "/hello";
  auto first = start_engine(doc);
  EXPECT_EQ(curl_through(kClients[0], port, url).out, DestinationServer::kHello);
  EXPECT_TRUE(children_of(first->pid()).empty());
  first->kill_now();

  auto second = start_engine(doc);
  EXPECT_EQ(curl_through(kClients[2], port, url).out, DestinationServer::kHello);
}

TEST(EngineSampleDocument, TheDemoSubscriptionIsAcceptedByTheEngine) {
  std::ifstream in(DEMO_DATA_PATH);
  auto data = json::parse(in);
  TempDir dir;
  auto path = dir.write("sample.json", data["accounts"][0]["subscription"].dump());
  auto r = run_to_end({ENGINE_PATH, "check", "-c", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
}  // namespace kestrava::test
