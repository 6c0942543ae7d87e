// The engine's traffic as the host reads it from the engine stand-in's controller: bytes
// pushed through the stand-in's listener on a port of the test's own appear in the totals,
// which outlive the engine and the program and start a new connection's count on the next
// connect.
#include <gtest/gtest.h>

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/traffic.h"
#include "host_support.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;
using nlohmann::json;
using test::eventually;

constexpr std::size_t kSent = 3 * 1024 * 1024 + 123;
constexpr std::size_t kReceived = 2 * 1024 * 1024 + 45;

// A destination on loopback: reads all the client sends until it stops sending, and answers
// with `reply_size` bytes; `taken` is how much it read.
class Destination {
 public:
  explicit Destination(std::size_t reply_size)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this, reply_size] {
      tcp::socket peer(io_);
      std::error_code ec;
      acceptor_.accept(peer, ec);
      if (ec) return;
      const std::string reply(reply_size, 'd');
      asio::write(peer, asio::buffer(reply), ec);
      std::vector<char> buffer(64 * 1024);
      for (;;) {
        const std::size_t n = peer.read_some(asio::buffer(buffer), ec);
        taken_ += n;
        if (ec) break;
      }
    });
  }
  ~Destination() {
    std::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::size_t taken() const { return taken_; }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<std::size_t> taken_{0};
  std::thread thread_;
};

// Through the engine's SOCKS5 listener at `proxy_port` to 127.0.0.1:`port`: sends `size`
// bytes, then reads until the destination is done; returns how many came back.
std::size_t push_through(int proxy_port, int port, std::size_t size) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(proxy_port)));
  const unsigned char hello[] = {5, 1, 0};
  asio::write(socket, asio::buffer(hello));
  unsigned char chosen[2];
  asio::read(socket, asio::buffer(chosen));
  const unsigned char connect[] = {5,
                                   1,
                                   0,
                                   1,
                                   127,
                                   0,
                                   0,
                                   1,
                                   static_cast<unsigned char>(port >> 8),
                                   static_cast<unsigned char>(port & 0xff)};
  asio::write(socket, asio::buffer(connect));
  unsigned char answer[10];
  asio::read(socket, asio::buffer(answer));
  EXPECT_EQ(answer[1], 0) << "the engine refused the connection";
  const std::string payload(size, 'u');
  asio::write(socket, asio::buffer(payload));
  socket.shutdown(tcp::socket::shutdown_send);
  std::size_t back = 0;
  std::vector<char> buffer(64 * 1024);
  std::error_code ec;
  while (!ec) back += socket.read_some(asio::buffer(buffer), ec);
  return back;
}

class TrafficEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    env_ = test::test_env(tmp_.path());
    const fs::path binaries = *env_.exe_dir / "binaries";
    fs::create_directories(binaries);
    fs::copy_file(KESTRAVA_STANDIN_ENGINE, binaries / env_.engine_name);
    env_.listener_port = test::free_loopback_port();
    env_.ready_limit = std::chrono::milliseconds(30000);
    data_ = test::data_dir(env_);
  }

  std::string Document(const std::string& final_tag) const {
    return json{{"inbounds",
                 {{{"type", "mixed"},
                   {"tag", "in"},
                   {"listen", "127.0.0.1"},
                   {"listen_port", env_.listener_port}}}},
                {"outbounds",
                 {{{"type", "direct"}, {"tag", "direct"}}, {{"type", "direct"}, {"tag", "other"}}}},
                {"route", {{"final", final_tag}}}}
        .dump();
  }

  void Start(CommandBridge& bridge, const std::string& final_tag) {
    const test::Answer started =
        test::call(bridge, "start_singbox", {{"req", {{"config_json", Document(final_tag)}}}});
    ASSERT_TRUE(started.ok) << started.json;
  }

  test::TempDir tmp_;
  HostEnv env_;
  fs::path data_;
};

// Within 1% of what was pushed, and never less.
void ExpectAbout(std::uint64_t counted, std::size_t pushed, const char* what) {
  EXPECT_GE(counted, pushed) << what;
  EXPECT_LE(counted, pushed + pushed / 100) << what;
}

TEST_F(TrafficEngineTest, BytesPushedThroughTheEngineAreCountedAndKept) {
  AppState state;
  state.traffic().keep_in(data_);
  std::atomic<int> seconds{0};
  state.traffic().on_second([&seconds] { ++seconds; });
  auto bridge = test::bridge_for(state, env_);
  ASSERT_NO_FATAL_FAILURE(Start(*bridge, "direct"));
  // The reading runs while the engine does: seconds come, with nothing carried yet.
  ASSERT_TRUE(eventually([&] { return seconds > 0; }));
  EXPECT_TRUE(state.traffic().report().speed);

  {
    Destination destination(kReceived);
    EXPECT_EQ(push_through(env_.listener_port, destination.port(), kSent), kReceived);
    ASSERT_TRUE(eventually([&] { return destination.taken() == kSent; }));
  }
  ASSERT_TRUE(eventually([&] {
    const TrafficReport report = state.traffic().report();
    return report.session.up >= kSent && report.session.down >= kReceived;
  }));
  TrafficReport report = state.traffic().report();
  ExpectAbout(report.session.up, kSent, "up");
  ExpectAbout(report.session.down, kReceived, "down");
  EXPECT_EQ(report.today, report.session);
  EXPECT_EQ(report.month, report.session);

  // A change of node replaces the engine and goes on counting the same connection; the
  // engine counts only for streams already open, so the bytes go once the new one reports.
  ASSERT_NO_FATAL_FAILURE(Start(*bridge, "other"));
  const int before = seconds;
  ASSERT_TRUE(eventually([&] { return seconds > before; }));
  const TrafficCounts first = state.traffic().report().session;
  {
    Destination destination(kReceived);
    EXPECT_EQ(push_through(env_.listener_port, destination.port(), kSent), kReceived);
  }
  ASSERT_TRUE(
      eventually([&] { return state.traffic().report().session.down >= first.down + kReceived; }));
  report = state.traffic().report();
  ExpectAbout(report.session.up, 2 * kSent, "up over two engines");
  ExpectAbout(report.session.down, 2 * kReceived, "down over two engines");

  // A stop ends the reading and writes the totals; the next program starts from them.
  const std::optional<long> engine = state.engine_id();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(test::call(*bridge, "stop_singbox").ok);
  report = state.traffic().report();
  EXPECT_FALSE(report.speed);
  const json kept = json::parse(test::read_file(data_folder::traffic_file(data_)));
  EXPECT_EQ(kept.at("today").at("up"), report.today.up);
  EXPECT_EQ(kept.at("session").at("down"), report.session.down);
  TrafficMeter next;
  next.keep_in(data_);
  EXPECT_EQ(next.report().today, report.today);
  EXPECT_EQ(next.report().month, report.month);

  // Connecting again is a new connection: its count starts from nothing, today's goes on.
  // (The stop does not wait for the engine to end; the next one needs its port.)
  ASSERT_TRUE(eventually([&] { return test::process_gone(*engine); }));
  ASSERT_NO_FATAL_FAILURE(Start(*bridge, "direct"));
  const TrafficReport again = state.traffic().report();
  EXPECT_EQ(again.session, (TrafficCounts{}));
  EXPECT_EQ(again.today, report.today);
  ASSERT_TRUE(test::call(*bridge, "stop_singbox").ok);
}

// An open SOCKS5 tunnel through the engine to a destination that holds it open.
class Tunnel {
 public:
  Tunnel(int proxy_port, int port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                  static_cast<unsigned short>(proxy_port)));
    const unsigned char hello[] = {5, 1, 0};
    asio::write(socket_, asio::buffer(hello));
    unsigned char chosen[2];
    asio::read(socket_, asio::buffer(chosen));
    // by name, as a browser asks: the engine lists the name as the destination
    const std::string name = "localhost";
    std::string connect = {5, 1, 0, 3, static_cast<char>(name.size())};
    connect += name;
    connect += static_cast<char>(port >> 8);
    connect += static_cast<char>(port & 0xff);
    asio::write(socket_, asio::buffer(connect));
    unsigned char answer[10];
    asio::read(socket_, asio::buffer(answer));
    EXPECT_EQ(answer[1], 0) << "the engine refused the connection";
    asio::write(socket_, asio::buffer(std::string("ping")));
  }
  // The engine has closed it: reading ends.
  bool closed() {
    std::array<char, 64> buffer{};
    std::error_code ec;
    for (;;) {
      socket_.read_some(asio::buffer(buffer), ec);
      if (ec) return true;
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// A destination that accepts every connection and keeps it open until it is closed.
class Holder {
 public:
  Holder() : acceptor_(io_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto peer = std::make_shared<tcp::socket>(io_);
        std::error_code ec;
        acceptor_.accept(*peer, ec);
        if (ec) return;
        std::lock_guard<std::mutex> lock(mu_);
        peers_.push_back(peer);
      }
    });
  }
  ~Holder() {
    // wakes the accept that waits, which closing alone does not
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> peers_;
  std::thread thread_;
};

TEST_F(TrafficEngineTest, OpenConnectionsAreListedAndClosedThroughTheEngine) {
  AppState state;
  auto bridge = test::bridge_for(state, env_);
  // With no engine: nothing open, and nothing to close.
  EXPECT_EQ(
      json::parse(test::call(*bridge, "list_connections").json),
      json::parse(R"({"running":false,"upload_total":0,"download_total":0,"connections":[]})"));
  EXPECT_FALSE(test::call(*bridge, "close_connections").ok);

  ASSERT_NO_FATAL_FAILURE(Start(*bridge, "direct"));
  Holder holder;
  Tunnel first(env_.listener_port, holder.port());
  Tunnel second(env_.listener_port, holder.port());
  Tunnel third(env_.listener_port, holder.port());
  json listed;
  ASSERT_TRUE(eventually([&] {
    // (the controller may still be starting when the listener already answers)
    const test::Answer answer = test::call(*bridge, "list_connections");
    listed = json::parse(answer.json);
    return answer.ok && listed.at("connections").size() == 3;
  })) << listed.dump();
  EXPECT_EQ(listed.at("running"), true);
  const json& one = listed.at("connections").at(0);
  EXPECT_EQ(one.at("destination"), "localhost:" + std::to_string(holder.port()));
  EXPECT_EQ(one.at("network"), "tcp");
  EXPECT_EQ(one.at("chains"), json::parse(R"(["direct"])"));
  EXPECT_EQ(one.at("rule"), "final");
  EXPECT_FALSE(one.at("start").get<std::string>().empty());
  EXPECT_TRUE(one.at("source").get<std::string>().starts_with("127.0.0.1:"));

  // One closed by its id: the others stay.
  const std::string id = one.at("id");
  const test::Answer closed = test::call(*bridge, "close_connections", {{"id", id}});
  ASSERT_TRUE(closed.ok) << closed.json;
  ASSERT_TRUE(eventually([&] {
    listed = json::parse(test::call(*bridge, "list_connections").json);
    return listed.at("connections").size() == 2;
  })) << listed.dump();
  for (const json& left : listed.at("connections")) EXPECT_NE(left.at("id"), id);
  // ... and which one went is known to the client only as a closed connection; all go next.
  ASSERT_TRUE(test::call(*bridge, "close_connections").ok);
  EXPECT_TRUE(first.closed());
  EXPECT_TRUE(second.closed());
  EXPECT_TRUE(third.closed());
  ASSERT_TRUE(eventually([&] {
    return json::parse(test::call(*bridge, "list_connections").json).at("connections").empty();
  }));
  // A bad id is refused before the engine is asked.
  for (const json& args : {json{{"id", 5}}, json{{"id", ""}}}) {
    const test::Answer refused = test::call(*bridge, "close_connections", args);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.json.find("invalid args `id`"), std::string::npos) << refused.json;
  }
  ASSERT_TRUE(test::call(*bridge, "stop_singbox").ok);
}

TEST_F(TrafficEngineTest, TheEnginesLogIsReadAtTheChosenLevelWithoutItsSecret) {
  AppState state;
  auto bridge = test::bridge_for(state, env_);
  ASSERT_TRUE(test::call(*bridge, "set_log_level", {{"level", "debug"}}).ok);
  ASSERT_NO_FATAL_FAILURE(Start(*bridge, "direct"));
  const std::string secret = state.engine_controller()->secret;
  // The engine logs every request to its controller at level debug: the host's own reading
  // of it shows.
  const auto lines_with = [&](const std::string& text) {
    std::vector<json> found;
    const json read = json::parse(test::call(*bridge, "read_logs").json);
    for (const json& line : read.at("engine")) {
      EXPECT_EQ(line.at("text").get<std::string>().find(secret), std::string::npos);
      if (line.at("text").get<std::string>().find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  // (the controller, and the reading of its log, may still be starting when the listener
  // already answers)
  ASSERT_TRUE(eventually([&] {
    (void)test::call(*bridge, "list_connections");
    return !lines_with("controller: GET /connections").empty();
  })) << test::call(*bridge, "read_logs").json;
  EXPECT_EQ(lines_with("controller: GET /connections").front().at("level"), "debug");

  // At level info the requests are not told; back at debug they are again.
  ASSERT_TRUE(test::call(*bridge, "set_log_level", {{"level", "info"}}).ok);
  ASSERT_TRUE(test::call(*bridge, "close_connections").ok);
  ASSERT_TRUE(test::call(*bridge, "set_log_level", {{"level", "debug"}}).ok);
  const std::size_t listed = lines_with("controller: GET /connections").size();
  ASSERT_TRUE(eventually([&] {
    EXPECT_TRUE(test::call(*bridge, "list_connections").ok);
    return lines_with("controller: GET /connections").size() > listed;
  }));
  EXPECT_TRUE(lines_with("controller: DELETE /connections").empty());
  ASSERT_TRUE(test::call(*bridge, "stop_singbox").ok);
}

}  // namespace
}  // namespace kestrava
