// The engine stand-in's controller through real ports: node servers with known delays and
// failures as the outbounds, the HTTP answerer as the target of every delay test, raw
// sockets as proxy clients and cpp-httplib as the controller's client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "loopback.h"

namespace kestrava::test {
namespace {

using nlohmann::json;

constexpr const char* kSecret = "controller-secret";
constexpr const char* kUnavailable = R"({"message":"An error occurred in the delay test"})";
constexpr const char* kEscapedTag = "封锁 block/1";
constexpr const char* kTestTargetVariable = "KESTRAVA_STANDIN_TEST_TARGET";
// What the answerer sends for every request.
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\n\r\n";

std::uint16_t port_of(const std::string& listening_line) {
  return static_cast<std::uint16_t>(
      std::stoi(listening_line.substr(listening_line.rfind(':') + 1)));
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
    ++n;
  return n;
}

json socks_outbound(const std::string& tag, std::uint16_t port) {
  return {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
}

struct Reply {
  int status = 0;
  std::string body;
};

// The controller as a client sees it.
class Api {
 public:
  Api(std::uint16_t port, std::string secret) : port_(port), secret_(std::move(secret)) {}

  Reply send(const std::string& method, const std::string& path,
             const httplib::Headers& headers) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    auto r = method == "DELETE" ? client.Delete(path.c_str(), headers) : client.Get(path, headers);
    if (!r) return {};
    return {r->status, r->body};
  }
  Reply get(const std::string& path) const { return send("GET", path, auth()); }
  Reply del(const std::string& path) const { return send("DELETE", path, auth()); }
  json connections() const { return json::parse(get("/connections").body); }

  // Follows a stream, one JSON object per line, until `enough` says so.
  void follow(const std::string& path, const std::function<bool(const json&)>& enough) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    std::string pending;
    client.Get(path, auth(), [&](const char* data, std::size_t size) {
      pending.append(data, size);
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        json line = json::parse(pending.substr(0, end));
        pending.erase(0, end + 1);
        if (enough(line)) return false;
      }
      return true;
    });
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + secret_}}; }

 private:
  std::uint16_t port_;
  std::string secret_;
};

// A client connected through the engine's mixed inbound with SOCKS5 to 127.0.0.1:`port`.
class SocksClient {
 public:
  SocksClient(std::uint16_t proxy_port, std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proxy_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string request = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1};
    request += static_cast<char>(port >> 8);
    request += static_cast<char>(port & 0xFF);
    send_all(request);
    connected_ = receive(2 + 10) == std::string({5, 0, 5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
  }
  ~SocksClient() { close(fd_); }
  bool connected() const { return connected_; }

  void send_all(const std::string& data) {
    for (std::size_t sent = 0; sent < data.size();) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }
  // Exactly `size` bytes, or fewer if the connection ends first.
  std::string receive(std::size_t size) {
    std::string data(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = recv(fd_, data.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
  }
  // True when the other side has closed the connection (and sends nothing more).
  bool sees_close() {
    char byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class EngineController : public ::testing::Test {
 protected:
  // Node servers: name and their options.
  struct NodeSetup {
    const char* tag;
    std::vector<std::string> options;
  };

  void SetUp() override {
    answerer_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{SOCKS_NODE_PATH, "--listen", "127.0.0.1:0", "--answer-http"},
        dir_.path());
    answerer_port_ = port_of(answerer_->first_line());
    const std::vector<NodeSetup> setups = {
        {"fast", {"--delay-ms", "10"}},
        {"slow", {"--delay-ms", "150"}},
        {"hundred", {"--delay-ms", "100"}},
        {"failing", {"--fail"}},
        {"flaky", {"--fail-first", "1", "--delay-ms", "5"}},
    };
    for (const auto& setup : setups) {
      std::vector<std::string> argv = {SOCKS_NODE_PATH, "--listen", "127.0.0.1:0", "--name",
                                       setup.tag};
      argv.insert(argv.end(), setup.options.begin(), setup.options.end());
      auto node = std::make_unique<ChildProcess>(argv, dir_.path());
      outbounds_.push_back(socks_outbound(setup.tag, port_of(node->first_line())));
      nodes_.push_back(std::move(node));
    }
    outbounds_.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"fast", "slow"}}});
    outbounds_.push_back({{"type", "direct"}, {"tag", "direct"}});
    // A tag that must be escaped in the request's path.
    outbounds_.push_back({{"type", "block"}, {"tag", kEscapedTag}});
    start_engine(outbounds_);
  }

  // `with_inbound` false: the document has no inbound and no route, as the host's document
  // for measuring the nodes has, so the controller is all that listens.
  void start_engine(const json& outbounds, bool with_inbound = true) {
    proxy_port_ = free_port();
    controller_port_ = free_port();
    json doc = {
        {"inbounds",
         {{{"type", "mixed"},
           {"tag", "mixed-in"},
           {"listen", "127.0.0.1"},
           {"listen_port", proxy_port_}}}},
        {"outbounds", outbounds},
        {"route", {{"final", "auto"}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller", "127.0.0.1:" + std::to_string(controller_port_)},
            {"secret", kSecret}}}}},
    };
    if (!with_inbound) {
      doc.erase("inbounds");
      doc.erase("route");
      doc["log"] = {{"disabled", true}};
    }
    auto path = dir_.write("config.json", doc.dump());
    engine_.reset();
    engine_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{
            "env",
            std::string(kTestTargetVariable) + "=127.0.0.1:" + std::to_string(answerer_port_),
            ENGINE_PATH, "run", "-c", path.string()},
        dir_.path());
    if (with_inbound) ASSERT_TRUE(wait_until_listening(proxy_port_, *engine_)) << engine_->err();
    ASSERT_TRUE(wait_until_listening(controller_port_, *engine_)) << engine_->err();
  }

  Api api() const { return Api(controller_port_, kSecret); }

  std::string delay_path(const std::string& tag, const std::string& timeout = "2000",
                         const std::string& url = "https://probe.test/generate_204") const {
    return "/proxies/" + httplib::detail::encode_query_param(tag) +
           "/delay?url=" + httplib::detail::encode_query_param(url) + "&timeout=" + timeout;
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> answerer_;
  std::vector<std::unique_ptr<ChildProcess>> nodes_;
  std::unique_ptr<ChildProcess> engine_;
  json outbounds_ = json::array();
  std::uint16_t answerer_port_ = 0, proxy_port_ = 0, controller_port_ = 0;
};

// Every answer of the delay test, in the order given (the flaky node fails its first
// connection only).
TEST_F(EngineController, DelayTestsAnswerAsSingBoxDoes) {
  struct Case {
    const char* name;
    std::string path;
    httplib::Headers headers;  // empty: the right secret
    int status;
    std::string body;      // the whole reply, unless `delay_from` is set
    int delay_from = -1;   // a measured delay is expected, at least this many ms
    int delay_up_to = -1;  // and at most this many: the least of `tries` measurements
    int tries = 1;
  };
  const httplib::Headers none = {{"X-Nothing", "1"}};
  const std::string unauthorized = R"({"message":"Unauthorized"})";
  const std::string bad = R"({"message":"Body invalid"})";
  const std::vector<Case> cases = {
      // Other programs on the machine may hold any one measurement back; the least of a few
      // shows the node's own figure: within 10 % (or 5 ms) of its known delay.
      {"fast node", delay_path("fast"), {}, 200, "", 10, 149, 3},
      {"slow node", delay_path("slow"), {}, 200, "", 150, 165, 5},
      {"group measured through its first member", delay_path("auto"), {}, 200, "", 10, 1999},
      {"failing node", delay_path("failing"), {}, 503, kUnavailable},
      {"outbound that carries nothing, its tag escaped",
       delay_path(kEscapedTag),
       {},
       503,
       kUnavailable},
      {"node failing its first connection", delay_path("flaky"), {}, 503, kUnavailable},
      {"the same node once more", delay_path("flaky"), {}, 200, "", 5, 1999},
      {"unknown tag", delay_path("NL-Amsterdam"), {}, 404, R"({"message":"Resource not found"})"},
      {"timeout not a number", delay_path("fast", "soon"), {}, 400, bad},
      {"timeout missing", "/proxies/fast/delay?url=https://probe.test/", {}, 400, bad},
      {"timeout over 16 bits", delay_path("fast", "32768"), {}, 400, bad},
      {"largest timeout", delay_path("fast", "32767"), {}, 200, "", 10, 32766},
      {"timeout shorter than the node's delay",
       delay_path("slow", "50"),
       {},
       504,
       R"({"message":"Timeout"})"},
      {"timeout already passed", delay_path("fast", "-1"), {}, 504, R"({"message":"Timeout"})"},
      {"no secret", delay_path("fast"), none, 401, unauthorized},
      {"wrong secret", delay_path("fast"), {{"Authorization", "Bearer wrong"}}, 401, unauthorized},
      {"secret without Bearer",
       delay_path("fast"),
       {{"Authorization", kSecret}},
       401,
       unauthorized},
      {"other scheme",
       delay_path("fast"),
       {{"Authorization", std::string("Basic ") + kSecret}},
       401,
       unauthorized},
  };
  const Api controller = api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int least = 65536;
    for (int i = 0; i < c.tries; ++i) {
      Reply r = controller.send("GET", c.path, c.headers.empty() ? controller.auth() : c.headers);
      EXPECT_EQ(r.status, c.status) << r.body;
      if (c.delay_from < 0) {
        EXPECT_EQ(r.body, c.body);
        continue;
      }
      json body = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.contains("delay")) << r.body;
      // Never less than the node holds the connection, nor 0 (sing-box answers 503 then).
      EXPECT_GE(body["delay"].get<int>(), std::max(c.delay_from, 1)) << r.body;
      least = std::min(least, body["delay"].get<int>());
    }
    if (c.delay_from >= 0) {
      std::cout << c.name << ": " << least << " ms" << std::endl;
      EXPECT_LE(least, c.delay_up_to);
    }
  }
  // Each measurement really went through its node: one CONNECT per measured request.
  EXPECT_EQ(count_of(nodes_[0]->err(), "fast CONNECT 127.0.0.1:" + std::to_string(answerer_port_)),
            5u)
      << nodes_[0]->err();
  EXPECT_EQ(count_of(nodes_[3]->err(), "failing REFUSED"), 1u) << nodes_[3]->err();
}

// A document with a controller and no inbound runs with nothing else listening, and measures
// its nodes as one with an inbound does.
TEST_F(EngineController, DocumentWithoutInboundServesItsController) {
  start_engine(outbounds_, false);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* tag;
    int status;
    int delay_from;  // for 200: the node's own delay, the least a figure can be
  };
  const std::vector<Case> cases = {
      {"fast", 200, 10},
      {"hundred", 200, 100},
      {"failing", 503, 0},
      {"NL-Amsterdam", 404, 0},
  };
  const Api controller = api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    Reply r = controller.get(delay_path(c.tag));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) continue;
    json body = json::parse(r.body, nullptr, false);
    ASSERT_TRUE(body.contains("delay")) << r.body;
    EXPECT_GE(body["delay"].get<int>(), c.delay_from) << r.body;
  }
  // no proxy listener was opened
  EXPECT_EQ(engine_->err().find("inbound/mixed"), std::string::npos) << engine_->err();
}

// An http:// URL is replaced by the default https one; others are asked for as given.
TEST_F(EngineController, DelayTestsAskForTheUrlOrTheDefault) {
  struct Case {
    const char* url;
    const char* request;  // as the answerer logs it
  };
  const std::vector<Case> cases = {
      {"http://plain.test/ping", "HEAD /generate_204 HTTP/1.1 (Host: www.gstatic.com)"},
      {"", "HEAD /generate_204 HTTP/1.1 (Host: www.gstatic.com)"},
      {"https://probe.test:8443/ping?x=1", "HEAD /ping?x=1 HTTP/1.1 (Host: probe.test:8443)"},
  };
  const Api controller = api();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto before = count_of(answerer_->err(), c.request);
    Reply r = controller.get(delay_path("fast", "2000", c.url));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(count_of(answerer_->err(), c.request), before + 1) << answerer_->err();
  }
}

// Measurements in flight at once do not wait for each other: 32 of them against a node that
// holds each connection 100 ms take about one round trip, not 32.
TEST_F(EngineController, ConcurrentDelayTestsAreMeasuredTogether) {
  constexpr int kRequests = 32;
  const Api controller = api();
  std::vector<int> delays(kRequests, -1);
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      Reply r = controller.get(delay_path("hundred"));
      json body = json::parse(r.body, nullptr, false);
      if (r.status == 200 && body.contains("delay")) delays[i] = body["delay"].get<int>();
    });
  }
  for (auto& t : threads) t.join();
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "32 delay tests against a 100 ms node: " << wall.count() << " ms in all; delays";
  for (int d : delays) std::cout << " " << d;
  std::cout << std::endl;
  for (int d : delays) EXPECT_GE(d, 100);
  // One after the other they would take 3.2 s at the least.
  EXPECT_LT(wall.count(), 100 * kRequests);
}

// Known bytes pushed through the mixed inbound show in the traffic stream and the totals.
TEST_F(EngineController, TrafficCountsTheBytesCarried) {
  const Api controller = api();
  const std::string request = "HEAD /counted HTTP/1.1\r\nHost: counted.test\r\n\r\n";
  constexpr std::size_t kRequests = 2000;
  const std::uint64_t up = request.size() * kRequests;
  const std::uint64_t down = kNoContent.size() * kRequests;

  std::atomic<std::uint64_t> streamed_up{0}, streamed_down{0};
  std::atomic<int> lines{0};
  std::thread follower([&] {
    controller.follow("/traffic", [&](const json& line) {
      // The first line says the stream counts from before the bytes below are sent.
      streamed_up += line.at("up").get<std::uint64_t>();
      streamed_down += line.at("down").get<std::uint64_t>();
      ++lines;
      // The stream says nothing but one line a second; stop once all has been seen, or give
      // up after a while so that a failure shows as a wrong sum.
      return (streamed_up >= up && streamed_down >= down) || lines >= 10;
    });
  });
  while (lines == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    SocksClient client(proxy_port_, answerer_port_);
    ASSERT_TRUE(client.connected());
    std::string all;
    for (std::size_t i = 0; i < kRequests; ++i) all += request;
    client.send_all(all);
    EXPECT_EQ(client.receive(down).size(), down);
  }
  follower.join();
  std::cout << "traffic stream: up " << streamed_up << " of " << up << ", down " << streamed_down
            << " of " << down << " in " << lines << " lines" << std::endl;
  EXPECT_NEAR(static_cast<double>(streamed_up), static_cast<double>(up), up * 0.01);
  EXPECT_NEAR(static_cast<double>(streamed_down), static_cast<double>(down), down * 0.01);
  json totals = controller.connections();
  EXPECT_NEAR(totals["uploadTotal"].get<double>(), static_cast<double>(up), up * 0.01);
  EXPECT_NEAR(totals["downloadTotal"].get<double>(), static_cast<double>(down), down * 0.01);
}

// Waits until the engine's list of connections satisfies `done` (or half a minute passed);
// the list then.
json wait_for_list(const Api& controller, const std::function<bool(const json&)>& done) {
  for (int i = 0; i < 3000; ++i) {
    json list = controller.connections()["connections"];
    if (done(list)) return list;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return controller.connections()["connections"];
}

json wait_for_connections(const Api& controller, std::size_t count) {
  return wait_for_list(controller, [count](const json& list) { return list.size() == count; });
}

// An open connection is listed as sing-box shapes it, and closing it really closes it.
TEST_F(EngineController, ConnectionsAreListedAndClosed) {
  const Api controller = api();
  const std::string request = "HEAD /listed HTTP/1.1\r\nHost: listed.test\r\n\r\n";
  SocksClient first(proxy_port_, answerer_port_);
  ASSERT_TRUE(first.connected());
  first.send_all(request);
  ASSERT_EQ(first.receive(kNoContent.size()), kNoContent);

  // The engine counts what it carried once its write is done, which may be a moment after
  // the client has read it.
  json list = wait_for_list(controller, [](const json& l) {
    return l.size() == 1 && l[0]["download"] == kNoContent.size();
  });
  ASSERT_EQ(list.size(), 1u) << list;
  const json& c = list[0];
  EXPECT_EQ(c["chains"], json({"fast", "auto"}));
  EXPECT_EQ(c["rule"], "final");
  EXPECT_EQ(c["rulePayload"], "");
  EXPECT_EQ(c["upload"], request.size());
  EXPECT_EQ(c["download"], kNoContent.size());
  EXPECT_EQ(c["metadata"]["network"], "tcp");
  EXPECT_EQ(c["metadata"]["type"], "mixed/mixed-in");
  EXPECT_EQ(c["metadata"]["sourceIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationIP"], "127.0.0.1");
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(answerer_port_));
  EXPECT_EQ(c["metadata"]["host"], "");
  EXPECT_EQ(c["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(c["start"].get<std::string>().ends_with("Z")) << c["start"];

  // An unknown id is no error and closes nothing.
  EXPECT_EQ(controller.del("/connections/00000000-0000-4000-8000-000000000000").status, 204);
  EXPECT_EQ(controller.connections()["connections"].size(), 1u);

  EXPECT_EQ(controller.del("/connections/" + c["id"].get<std::string>()).status, 204);
  EXPECT_TRUE(first.sees_close());
  EXPECT_EQ(wait_for_connections(controller, 0).size(), 0u);

  // All at once.
  SocksClient second(proxy_port_, answerer_port_), third(proxy_port_, answerer_port_);
  ASSERT_TRUE(second.connected() && third.connected());
  EXPECT_EQ(wait_for_connections(controller, 2).size(), 2u);
  EXPECT_EQ(controller.del("/connections").status, 204);
  EXPECT_TRUE(second.sees_close());
  EXPECT_TRUE(third.sees_close());
  EXPECT_EQ(wait_for_connections(controller, 0).size(), 0u);
}

// The log stream carries the engine's own lines at or above the level asked for; every
// controller request is one debug line "controller: METHOD PATH", also on standard error.
TEST_F(EngineController, LogStreamFollowsTheLevel) {
  const Api controller = api();
  EXPECT_EQ(controller.get("/logs?level=loud").status, 400);

  struct Case {
    const char* level;
    std::string until;  // the payload of the line to follow the stream up to
    bool debug_lines;   // whether debug lines may come along
  };
  const std::vector<Case> cases = {
      {"info", "inbound/mixed: bad SOCKS5 request", false},
      {"warning", "inbound/mixed: bad SOCKS5 request", false},
      {"debug", "controller: GET /connections", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    std::vector<json> lines;
    std::atomic<bool> done{false};
    std::thread follower([&] {
      controller.follow(std::string("/logs?level=") + c.level, [&](const json& line) {
        lines.push_back(line);
        return line["payload"] == c.until;
      });
      done = true;
    });
    // The stream sends nothing before its first line, so its start cannot be seen: the lines
    // are made again until the one awaited arrives. Each round is a debug line, then an
    // error line (a SOCKS5 greeting followed by a request of version 4).
    while (!done) {
      controller.get("/connections");
      kestrava::test::exchange(proxy_port_, std::string({5, 1, 0, 4, 1, 0, 1}));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    follower.join();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
      if (line["payload"] == "inbound/mixed: bad SOCKS5 request") {
        EXPECT_EQ(line["type"], "error");
      } else {
        EXPECT_TRUE(c.debug_lines) << line;
        EXPECT_EQ(line["type"], "debug") << line;
      }
    }
  }
  EXPECT_EQ(count_of(engine_->err(), "DEBUG controller: GET /logs\n"), 4u) << engine_->err();
  EXPECT_GE(count_of(engine_->err(), "ERROR inbound/mixed: bad SOCKS5 request\n"), 3u);
}

// A subscription of 50,000 nodes loads quickly and stays small; any of them can be measured.
TEST_F(EngineController, LargeDocumentLoadsAndMeasures) {
  constexpr int kNodes = 50000;
  json many = json::array();
  const json fast = outbounds_[0];
  json members = json::array();
  for (int i = 0; i < kNodes; ++i) {
    json node = fast;
    node["tag"] = "node-" + std::to_string(i);
    many.push_back(node);
    members.push_back(node["tag"]);
  }
  many.push_back({{"type", "urltest"}, {"tag", "auto"}, {"outbounds", members}});
  const auto start = std::chrono::steady_clock::now();
  start_engine(many);
  const auto ready = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  const Api controller = api();
  const auto memory = controller.connections()["memory"].get<std::uint64_t>();
  std::cout << kNodes << " nodes: listening after " << ready.count() << " ms, memory "
            << memory / (1024 * 1024) << " MiB" << std::endl;
  Reply r = controller.get(delay_path("node-" + std::to_string(kNodes - 1)));
  EXPECT_EQ(r.status, 200) << r.body;
  // Generous bounds against a pathological load, not a benchmark.
  EXPECT_LT(ready.count(), 30000);
  EXPECT_LT(memory, 512ull * 1024 * 1024);
}

}  // namespace
}  // namespace kestrava::test
