#include "url_test.h"

#include <variant>

#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "route_dial.h"

namespace kestrava::engine {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxHeadSize = 64 * 1024;

struct TestUrl {
  proxy::HostPort address;
  std::string host_header;  // host[:port] as the URL gives it
  std::string path;         // with the query
};

// scheme://host[:port][/path]; the port defaults by scheme as Go's URL test does.
Result<TestUrl> parse_url(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return Status::Error("bad test URL " + url);
  std::string scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  TestUrl t;
  t.host_header = rest.substr(0, path_start);
  t.path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.erase(hash);
  if (t.path.empty() || t.path[0] != '/') t.path.insert(0, "/");
  std::uint16_t default_port = scheme == "https" ? 443 : scheme == "http" ? 80 : 0;
  auto address = proxy::parse_host_port(t.host_header, default_port);
  if (!address || address->host.empty()) return Status::Error("bad test URL " + url);
  t.address = *address;
  return t;
}

asio::awaitable<DelayOutcome> attempt(const Route& route, const std::string& url,
                                      const std::optional<proxy::HostPort>& test_target) {
  Result<TestUrl> test = parse_url(url);
  if (!test.ok()) co_return DelayOutcome{DelayOutcome::Kind::failed, 0, test.message()};
  const auto start = Clock::now();
  proxy::DialResult dialed = co_await dial_route(route, test_target.value_or(test->address));
  if (!dialed.socket.ok()) {
    co_return DelayOutcome{DelayOutcome::Kind::failed, 0, dialed.socket.message()};
  }
  auto& socket = *dialed.socket;
  std::string request = "HEAD " + test->path + " HTTP/1.1\r\nHost: " + test->host_header +
                        "\r\nUser-Agent: Go-http-client/1.1\r\n\r\n";
  std::string head;
  try {
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    co_await asio::async_read_until(socket, asio::dynamic_buffer(head, kMaxHeadSize), "\r\n\r\n",
                                    asio::use_awaitable);
  } catch (const std::exception& e) {
    co_return DelayOutcome{DelayOutcome::Kind::failed, 0, e.what()};
  }
  const auto elapsed = Clock::now() - start;
  if (!head.starts_with("HTTP/1.")) {
    co_return DelayOutcome{DelayOutcome::Kind::failed, 0, "the reply is not HTTP"};
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  co_return DelayOutcome{DelayOutcome::Kind::measured, static_cast<std::uint16_t>(ms), ""};
}

}  // namespace

asio::awaitable<DelayOutcome> measure_delay(Route route, std::string url,
                                            std::optional<proxy::HostPort> test_target,
                                            std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  if (timeout.count() <= 0) co_return DelayOutcome{DelayOutcome::Kind::timed_out, 0, ""};
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  // Whichever ends first cancels the other: the request's sockets close with it.
  std::variant<DelayOutcome, std::monostate> first =
      co_await (attempt(route, url, test_target) || deadline.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return DelayOutcome{DelayOutcome::Kind::timed_out, 0, ""};
  co_return std::get<0>(std::move(first));
}

}  // namespace kestrava::engine
