// Counting the engine's traffic without an engine: the texts of the speed, the totals kept in
// the data folder across a restart of the program and across days and months, a damaged
// record kept aside, the decoding of the controller's streams, how often a refused stream is
// asked for again, and the command that reads the totals.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/controller_stream.h"
#include "core/traffic.h"
#include "host_support.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Units are powers of two, so 1023 bytes still read as plain bytes and 1024 become 1 KB.
constexpr std::uint64_t kKB = 1024;
constexpr std::uint64_t kMB = 1024 * 1024;

// Below a megabyte the rate is cut to a whole number: 80 KB and 512 bytes, which is 80.5 KB, reads
// as 80, and one byte short of a megabyte stays 1023 KB instead of turning into 1024 KB. From a
// megabyte on there is one decimal, and it is rounded.
TEST(TrafficText, RatesReadAsTheStatusLineShowsThem) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B/s"},
      {1023, "1023 B/s"},
      {kKB, "1 KB/s"},
      {80 * kKB + 512, "80 KB/s"},
      {kMB - 1, "1023 KB/s"},
      {kMB, "1.0 MB/s"},
      {kMB + kMB / 5, "1.2 MB/s"},
      {kMB + kMB / 4, "1.3 MB/s"},  // 1.25 rounds up
      {999 * kMB, "999.0 MB/s"},
      {5 * kMB * kKB / 2, "2.5 GB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_text(c.bytes), c.text) << c.bytes;
}

TEST(TrafficText, TheConnectedLineNamesNodeAndSpeed) {
  // The counts are given as up, then down, while the line shows down first, so this pair reads as
  // ↓1.2 MB/s ↑80 KB/s. An empty node loses its separator too. An absent speed drops the whole
  // speed part, but a speed of zero is still shown.
  const TrafficCounts speed{80 * kKB, kMB + kMB / 5};
  const struct {
    std::string node;
    std::optional<TrafficCounts> speed;
    const char* line;
  } cases[] = {
      {"JP-Tokyo", speed, "已连接 · JP-Tokyo · ↓1.2 MB/s ↑80 KB/s"},
      {"", speed, "已连接 · ↓1.2 MB/s ↑80 KB/s"},
      {"JP-Tokyo", std::nullopt, "已连接 · JP-Tokyo"},
      {"", TrafficCounts{0, 0}, "已连接 · ↓0 B/s ↑0 B/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(connected_line(c.node, c.speed), c.line) << c.node;
}

class TrafficTotalsTest : public testing::Test {
 protected:
  // A meter on the test's calendar.
  std::unique_ptr<TrafficMeter> Meter() {
    // The meter asks for the date through this lambda whenever it needs it, so assigning date_
    // moves the calendar of a meter that already exists. The lambda holds the fixture's address,
    // so a meter must not outlive its test. Every meter gets the same folder, which lets a second
    // one play the program's next run.
    auto meter = std::make_unique<TrafficMeter>([this] { return date_; });
    meter->keep_in(tmp_.path());
    return meter;
  }
  // Throws when the record is absent or is not JSON, so call it only after a successful write().
  json Kept() { return json::parse(test::read_file(data_folder::traffic_file(tmp_.path()))); }

  test::TempDir tmp_;
  platform::LocalDate date_{2026, 12, 18};
};

TEST_F(TrafficTotalsTest, TotalsOutliveTheProgramAndFollowTheCalendar) {
  {
    auto meter = Meter();
    meter->add({100, 1000});
    meter->add({20, 200});
    // The record is written explicitly while the meter still lives, so the check of the file below
    // does not depend on what happens when the meter goes away.
    ASSERT_TRUE(meter->write().ok());
    const TrafficReport report = meter->report();
    // Speed is the latest reading alone, 20 and 200, while the three totals add both readings: 100
    // + 20 up and 1000 + 200 down.
    EXPECT_EQ(report.speed, (TrafficCounts{20, 200}));
    EXPECT_EQ(report.session, (TrafficCounts{120, 1200}));
    EXPECT_EQ(report.today, (TrafficCounts{120, 1200}));
    EXPECT_EQ(report.month, (TrafficCounts{120, 1200}));
  }
  EXPECT_EQ(Kept(), json::parse(R"({"session":{"up":120,"down":1200},
      "today":{"date":"2026-12-18","up":120,"down":1200},
      "month":{"month":"2026-12","up":120,"down":1200}})"));

  // The next run goes on from there; the speed is that of no reading.
  auto meter = Meter();
  TrafficReport report = meter->report();
  EXPECT_FALSE(report.speed);
  EXPECT_EQ(report.today, (TrafficCounts{120, 1200}));
  EXPECT_EQ(report.session, (TrafficCounts{120, 1200}));

  // A new day starts today's total, a new month this month's too.
  date_ = {2026, 12, 19};
  // The December total goes on from the record, 120 + 1 up and 1200 + 2 down, while today's holds
  // this reading alone.
  meter->add({1, 2});
  report = meter->report();
  EXPECT_EQ(report.today, (TrafficCounts{1, 2}));
  EXPECT_EQ(report.month, (TrafficCounts{121, 1202}));
  EXPECT_EQ(report.session, (TrafficCounts{121, 1202}));
  // This step changes day, month and year at once, so both dated totals drop what they held and
  // keep just 3 and 4.
  date_ = {2027, 1, 1};
  meter->add({3, 4});
  report = meter->report();
  EXPECT_EQ(report.today, (TrafficCounts{3, 4}));
  EXPECT_EQ(report.month, (TrafficCounts{3, 4}));
  ASSERT_TRUE(meter->write().ok());
  EXPECT_EQ(Kept().at("month"), json::parse(R"({"month":"2027-01","up":3,"down":4})"));

  // A day gone by while the program was not running counts as gone at the next start.
  meter.reset();
  date_ = {2027, 1, 2};
  // Nothing is added on 2 January: the report alone has to notice that the recorded day, 1
  // January, is over, while the recorded month still counts.
  report = Meter()->report();
  EXPECT_EQ(report.today, (TrafficCounts{}));
  EXPECT_EQ(report.month, (TrafficCounts{3, 4}));
}

TEST_F(TrafficTotalsTest, ADamagedRecordIsKeptAsideAndCountingStartsAgain) {
  // One bad part condemns the whole record. In turn: no JSON at all, an array instead of an
  // object, two totals missing, a negative count, a day without its date, and a count written as a
  // string. The dates match the test's calendar, so the zeros expected below come from the
  // rejection and not from a day gone by.
  const std::string cases[] = {
      "not json",
      "[]",
      R"({"today":{"date":"2026-12-18","up":1,"down":2}})",
      R"({"session":{"up":1,"down":2},"today":{"date":"2026-12-18","up":-1,"down":2},
          "month":{"month":"2026-12","up":1,"down":2}})",
      R"({"session":{"up":1,"down":2},"today":{"up":1,"down":2},
          "month":{"month":"2026-12","up":1,"down":2}})",
      R"({"session":{"up":1,"down":"2"},"today":{"date":"2026-12-18","up":1,"down":2},
          "month":{"month":"2026-12","up":1,"down":2}})",
  };
  const fs::path file = data_folder::traffic_file(tmp_.path());
  const fs::path aside = data_folder::damaged_traffic_file(tmp_.path());
  for (const std::string& text : cases) {
    test::write_file(file, text);
    auto meter = Meter();
    const TrafficReport report = meter->report();
    EXPECT_EQ(report.session, (TrafficCounts{})) << text;
    EXPECT_EQ(report.today, (TrafficCounts{})) << text;
    EXPECT_EQ(report.month, (TrafficCounts{})) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
    // The name of the kept copy is the same for all cases, so each damaged record has to replace
    // the one set aside before it.
    EXPECT_EQ(test::read_file(aside), text);
    meter->add({5, 6});
    ASSERT_TRUE(meter->write().ok());
    // Were the damaged record's count of 1 still used, this would be 6.
    EXPECT_EQ(Kept().at("today").at("up"), 5) << text;
    fs::remove(file);
  }
}

TEST_F(TrafficTotalsTest, TheCommandAnswersTheTotals) {
  AppState state;
  state.traffic().keep_in(tmp_.path());
  state.traffic().add({7, 70});
  HostEnv env = test::test_env(tmp_.path());
  auto bridge = test::bridge_for(state, env);
  const test::Answer answer = test::call(*bridge, "traffic_totals");
  // With a single reading, each pair of numbers in the answer is 7 and 70. This checks the shape
  // of the answer, not which total feeds which member.
  ASSERT_TRUE(answer.ok) << answer.json;
  // today and this month by the real calendar: whatever the date, the one second is in them
  EXPECT_EQ(json::parse(answer.json), json::parse(R"({"up":7,"down":70,"session":{"up":7,"down":70},
      "today":{"up":7,"down":70},"month":{"up":7,"down":70}})"));
  EXPECT_EQ(json::parse(traffic_event(state.traffic().report())).at("name"), "traffic");
}

TEST(ConnectionsReply, TheEnginesListBecomesWhatThePageShows) {
  // Entry "a" has a host, which is preferred for the destination. Entry "b" has none, so its
  // address is used, with brackets because it is IPv6. Ports may be strings or numbers. Counts
  // that are negative or not numbers become 0, a chain member that is no string is left out, and
  // missing texts become empty. The last three entries have no usable string id or are no objects,
  // and vanish from the list.
  const json engine = json::parse(R"({"downloadTotal":900,"uploadTotal":100,"memory":1,
    "connections":[
      {"id":"a","metadata":{"network":"tcp","sourceIP":"127.0.0.1","sourcePort":"50000",
        "destinationIP":"","destinationPort":"443","host":"example.com"},
       "upload":10,"download":20,"start":"2026-12-18T03:00:00Z","chains":["JP-1","auto"],
       "rule":"domain_suffix","rulePayload":"example.com"},
      {"id":"b","metadata":{"network":"udp","sourceIP":"::1","sourcePort":53000,
        "destinationIP":"2001:db8::1","destinationPort":"53","host":""},
       "upload":"many","download":-1,"chains":["direct",5]},
      {"metadata":{"host":"no-id.example"}},
      {"id":7},
      "not an entry"
    ]})");
  EXPECT_EQ(json::parse(json_text(connections_reply(&engine))), json::parse(R"({
    "running":true,"upload_total":100,"download_total":900,"connections":[
      {"id":"a","network":"tcp","destination":"example.com:443","source":"127.0.0.1:50000",
       "chains":["JP-1","auto"],"rule":"domain_suffix","rule_payload":"example.com",
       "upload":10,"download":20,"start":"2026-12-18T03:00:00Z"},
      {"id":"b","network":"udp","destination":"[2001:db8::1]:53","source":"[::1]:53000",
       "chains":["direct"],"rule":"","rule_payload":"","upload":0,"download":0,"start":""}]})"));
  // A null pointer stands for no engine. The reply keeps all its members, with zeros and an empty
  // list, so its reader needs no second shape.
  EXPECT_EQ(
      json::parse(json_text(connections_reply(nullptr))),
      json::parse(R"({"running":false,"upload_total":0,"download_total":0,"connections":[]})"));
}

// An answer of the controller, fed to the decoder in pieces of every size.
std::vector<std::string> Decode(const std::string& answer, std::size_t piece,
                                LineDecoder::State* end) {
  std::vector<std::string> lines;
  LineDecoder decoder;
  LineDecoder::State state = LineDecoder::State::kHead;
  // The piece must not be zero, or the loop would never advance. The last piece may be shorter, as
  // substr stops at the end of the answer.
  for (std::size_t at = 0; at < answer.size(); at += piece) {
    const std::string part = answer.substr(at, piece);
    // Only the state of the last call is kept, so a refusal or an end found early must hold while
    // the remaining bytes are fed.
    state = decoder.feed(part.data(), part.size(),
                         [&lines](const std::string& line) { lines.push_back(line); });
  }
  *end = state;
  return lines;
}

TEST(ControllerStreamDecoding, LinesComeWholeHoweverTheBytesArrive) {
  using State = LineDecoder::State;
  const std::string chunked_head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 12 is 18 bytes, the 17 of the object and its newline. In the
  // second case 5 covers {"a": and B, which is 11, covers the rest of that line (3 bytes) and the
  // whole next one (8). Without a last chunk, or without chunks at all, the stream stays open in
  // kBody. The refused answer's body must not come out as a line.
  const struct {
    std::string answer;
    std::vector<std::string> lines;
    State end;
  } cases[] = {
      {chunked_head + "12\r\n{\"up\":1,\"down\":2}\n\r\n12\r\n{\"up\":3,\"down\":4}\n\r\n",
       {R"({"up":1,"down":2})", R"({"up":3,"down":4})"},
       State::kBody},
      // one line over two chunks, two lines in one, then the last chunk
      {chunked_head + "5\r\n{\"a\":\r\nB\r\n1}\n{\"b\":2}\n\r\n0\r\n\r\n",
       {R"({"a":1})", R"({"b":2})"},
       State::kEnded},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"x\":1}\n{\"y\":2}\n",
       {R"({"x":1})", R"({"y":2})"},
       State::kBody},
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}", {}, State::kRefused},
  };
  for (const auto& c : cases) {
    // Small pieces cut through line ends, chunk sizes and objects at different places; the last
    // size feeds the whole answer at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.answer.size()}) {
      State end = State::kHead;
      EXPECT_EQ(Decode(c.answer, piece, &end), c.lines) << c.answer << " in pieces of " << piece;
      EXPECT_EQ(end, c.end) << c.answer << " in pieces of " << piece;
    }
  }
}

// A controller on loopback that refuses every request as an engine refuses a wrong secret,
// and notes when each came.
class RefusingController {
 public:
  // Port 0 lets the system pick a free port, which port() reads back. The acceptor listens once it
  // is constructed, so a client may connect before the thread reaches its first accept.
  RefusingController()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      for (;;) {
        // A new socket for each turn: leaving the loop body closes the connection, and requests
        // are served one after another.
        asio::ip::tcp::socket socket(io_);
        std::error_code ec;
        acceptor_.accept(socket, ec);
        // Checked before the time is noted, so the connection that wakes the thread is not counted
        // as a request.
        if (ec || stopping_) return;
        {
          // The lock covers only the list and is released before the blocking read, so asked_at()
          // never waits for a client.
          std::lock_guard<std::mutex> lock(mu_);
          asked_at_.push_back(std::chrono::steady_clock::now());
        }
        std::string head;
        // The whole head is read before answering, because closing a socket with unread bytes can
        // reset the connection and lose the refusal. Errors go to ec: an exception leaving the
        // thread would end the program.
        asio::read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        static constexpr char kRefusal[] =
            "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        // The array's terminating zero is not sent.
        asio::write(socket, asio::buffer(kRefusal, sizeof kRefusal - 1), ec);
      }
    });
  }
  ~RefusingController() {
    // Set before the wake-up connection. The other way round, the thread could still see false, go
    // back to accept and leave the join below waiting forever.
    stopping_ = true;
    std::error_code ignored;
    // A last connection wakes the accept; the thread sees it is stopping.
    asio::ip::tcp::socket wake(io_);
    wake.connect(acceptor_.local_endpoint(), ignored);
    // The thread uses the acceptor, the mutex and the list, so it must be finished before the
    // members are destroyed.
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  // Returns a copy made under the lock, so the caller can walk it while the thread goes on.
  std::vector<std::chrono::steady_clock::time_point> asked_at() {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_at_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> asked_at_;
  std::thread thread_;
};

TEST(ControllerStreamRetry, AStreamRefusedAgainAndAgainIsAskedForLessAndLessOften) {
  RefusingController controller;
  {
    // The inner scope ends the stream before the times are read and before the controller is torn
    // down.
    ControllerStream stream(EngineController{controller.port(), "secret"}, "/traffic",
                            [](const std::string&) {});
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  }
  const auto asked = controller.asked_at();
  // 200 ms after the first refusal, then 400, 800, 1600: five requests in 3.5 s at most,
  // where a fixed wait would have made seventeen.
  ASSERT_GE(asked.size(), 3u);
  // Without any delay the requests come at 0, 200, 600, 1400 and 3000 ms; a sixth would not come
  // before 6200. The lower bound of three leaves room for a slow machine.
  EXPECT_LE(asked.size(), 5u);
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(asked[i] - asked[i - 1]);
    // The shift doubles the wait: 200 for i = 1, 400 for i = 2, up to 1600 for i = 4. Only the
    // minimum is checked, since scheduling can lengthen a gap.
    EXPECT_GE(gap.count(), 200 << (i - 1)) << "the wait before request " << i + 1;
  }
}

}  // namespace
}  // namespace kestrava
