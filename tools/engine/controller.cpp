/*
 * Serves the Clash-style HTTP interface with cpp-httplib. Each request passes one handler that
 * logs it and checks the secret, then goes to the route for it. Handlers run on the server's pool
 * threads: a delay test starts a coroutine on the engine's loop and blocks until it reports, while
 * the traffic and log streams keep their thread and produce one JSON line at a time from the
 * tracker's totals or a log subscription. Starting registers the routes, binds, and only then
 * launches the serving thread, which the destructor stops and joins.
 */
#include "controller.h"

#include <sys/socket.h>

#include <charconv>
#include <future>
#include <thread>

#include <httplib.h>
#include <asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "url_test.h"

namespace kestrava::engine {
namespace {

using nlohmann::json;

// Threads for requests: each stream holds one for as long as it is followed, and the client
// keeps dozens of delay tests in flight at once.
constexpr std::size_t kRequestThreads = 128;
constexpr auto kTrafficPeriod = std::chrono::seconds(1);
// Longest wait for a log entry before a quiet stream looks whether its client is still connected.
constexpr auto kStreamCheck = std::chrono::milliseconds(500);

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void reply_message(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"message", message}});
}

// Go's strconv.ParseInt(text, 10, 16): an optional sign and decimal digits that fit 16 bits.
std::optional<int> parse_int16(const std::string& text) {
  // std::from_chars accepts a minus sign but not a plus, so the plus is stripped by hand. Without
  // the second sign check, "+-5" would pass as -5.
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
    if (digits.starts_with('-')) return std::nullopt;
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end must be the end of the text, so "12x" fails, and an empty string fails as having no
  // digits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The digits were read as an int, so the 16-bit range is checked here: 32767 passes and 32768
  // does not.
  if (value < -32768 || value > 32767) return std::nullopt;
  return value;
}

}  // namespace

struct Controller::Impl {
  ControllerSetup setup;
  asio::io_context& io;
  ConnectionTracker& tracker;
  EngineLog& log;
  httplib::Server server;
  std::thread thread;
  // Descriptor of the server's socket, caught by the socket options callback in start(); -1 until
  // that has run.
  int listener = -1;

  Impl(ControllerSetup s, asio::io_context& i, ConnectionTracker& t, EngineLog& l)
      : setup(std::move(s)), io(i), tracker(t), log(l) {}

  // The header is split at its first space, so "Bearer a b" offers the secret "a b". The scheme is
  // compared case-sensitively, and an empty configured secret lets every request through.
  bool authorized(const httplib::Request& req) const {
    const std::string& secret = setup.config.secret;
    if (secret.empty()) return true;
    const std::string header = req.get_header_value("Authorization");
    auto space = header.find(' ');
    if (space == std::string::npos) return false;
    return header.substr(0, space) == "Bearer" && header.substr(space + 1) == secret;
  }

  // Blocks its request thread until the measurement ends, so another thread must be running `io`;
  // called on the loop's own thread it would wait for itself.
  void delay(const httplib::Request& req, httplib::Response& res) {
    const std::string tag = req.matches[1];
    if (!setup.outbounds->contains(tag)) return reply_message(res, 404, "Resource not found");
    std::string url = req.get_param_value("url");
    if (url.starts_with("http://")) url.clear();
    if (url.empty()) url = kDefaultTestUrl;
    // The timeout is required: a missing parameter reads as an empty string, which does not parse
    // and gives 400.
    auto timeout = parse_int16(req.get_param_value("timeout"));
    if (!timeout) return reply_message(res, 400, "Body invalid");

    DelayOutcome outcome;
    Result<Route> route = setup.outbounds->route(tag);
    if (!route.ok()) {
      outcome.reason = route.message();
    } else {
      std::promise<DelayOutcome> done;
      auto result = done.get_future();
      // The coroutine runs on the loop's thread while this frame waits in get(), which is what
      // keeps `done` and the other locals alive for it.
      asio::co_spawn(
          io, measure_delay(*route, url, setup.test_target, std::chrono::milliseconds(*timeout)),
          [&done](std::exception_ptr failure, DelayOutcome o) {
            // An exception becomes an ordinary failed outcome, because the promise has to be
            // fulfilled either way or the request thread would never wake.
            if (failure) o = DelayOutcome{DelayOutcome::Kind::failed, 0, "aborted"};
            done.set_value(std::move(o));
          });
      outcome = result.get();
    }
    if (outcome.kind == DelayOutcome::Kind::timed_out) {
      return reply_message(res, 504, "Timeout");
    }
    // Zero milliseconds counts as a failure too, so a 200 reply never carries a delay of 0.
    if (outcome.kind == DelayOutcome::Kind::failed || outcome.milliseconds == 0) {
      if (!outcome.reason.empty())
        log.write(LogLevel::debug, "clash-api: delay " + tag + ": " + outcome.reason);
      return reply_message(res, 503, "An error occurred in the delay test");
    }
    reply_json(res, 200, {{"delay", outcome.milliseconds}});
  }

  // One line a second: the bytes carried up and down during that second.
  void traffic(httplib::Response& res) {
    // Shared because the provider outlives this call and must carry the previous totals from one
    // line to the next. With totals of 1000 and then 1500 bytes up, the line says 500.
    auto last = std::make_shared<TrafficTotals>(tracker.totals());
    res.set_chunked_content_provider(
        "application/json", [this, last](std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(kTrafficPeriod);
          TrafficTotals now = tracker.totals();
          std::string line =
              json{{"up", now.up - last->up}, {"down", now.down - last->down}}.dump() + "\n";
          *last = now;
          return sink.write(line.data(), line.size());
        });
  }

  void logs(const httplib::Request& req, httplib::Response& res) {
    std::string level_text = req.get_param_value("level");
    if (level_text.empty()) level_text = "info";
    auto level = parse_level(level_text);
    if (!level) return reply_message(res, 400, "Body invalid");
    // Subscribed only after the level has been accepted, since the releaser below, which
    // unsubscribes, is registered only for a stream that starts.
    auto subscription = log.subscribe();
    res.set_chunked_content_provider(
        "application/json",
        [subscription, level = *level](std::size_t, httplib::DataSink& sink) {
          auto entry = subscription->next(kStreamCheck);
          // Nothing arrived in time: returning true makes the server call again, false ends the
          // stream, so a client that left is noticed even when nothing is logged.
          if (!entry) return sink.is_writable();
          // Larger values are more detailed: a stream at info (4) skips debug (5). Returning true
          // without writing keeps the stream open.
          if (entry->level > level) return true;
          std::string line =
              json{{"type", level_name(entry->level)}, {"payload", entry->message}}.dump() + "\n";
          return sink.write(line.data(), line.size());
        },
        [this, subscription](bool) { log.unsubscribe(subscription); });
  }

  void routes() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
    // Every request is logged (without its query or headers) and checked for the secret
    // before it is routed, as sing-box checks every path.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      log.write(LogLevel::debug, "controller: " + req.method + " " + req.path);
      // Unhandled passes the request on to the routes; Handled stops it here with the 401 already
      // filled in.
      if (authorized(req)) return httplib::Server::HandlerResponse::Unhandled;
      reply_message(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, {{"hello", "clash"}});
    });
    server.Get("/version", [](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, {{"version", "sing-box 1.13.11"}, {"premium", true}, {"meta", true}});
    });
    // The group is greedy and may span slashes, so /proxies/a/b/delay asks for the tag "a/b".
    server.Get(R"(/proxies/(.+)/delay)",
               [this](const httplib::Request& req, httplib::Response& res) { delay(req, res); });
    server.Get("/traffic",
               [this](const httplib::Request&, httplib::Response& res) { traffic(res); });
    server.Get("/logs",
               [this](const httplib::Request& req, httplib::Response& res) { logs(req, res); });
    server.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, tracker.snapshot());
    });
    server.Delete("/connections", [this](const httplib::Request&, httplib::Response& res) {
      tracker.close_all();
      res.status = 204;
    });
    // An unknown id is no error: sing-box answers 204 all the same.
    server.Delete(R"(/connections/(.+))",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    tracker.close(req.matches[1]);
                    res.status = 204;
                  });
  }
};

Controller::Controller(ControllerSetup setup, asio::io_context& io, ConnectionTracker& tracker,
                       EngineLog& log)
    : impl_(std::make_unique<Impl>(std::move(setup), io, tracker, log)) {}

Controller::~Controller() {
  // The thread exists only if start() got as far as serving. Stopping comes first, since
  // listen_after_bind() returns only then and the join would otherwise block.
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

Result<int> Controller::start() {
  impl_->routes();
  const proxy::HostPort& at = impl_->setup.config.listen;
  if (at.port == 0) return Status::Error("start clash api: external_controller needs a port");
  // cpp-httplib listens with a backlog of 5, so that dozens of requests sent at once would
  // wait for the client's SYN retry (a second); the socket is told to listen with the
  // system's backlog once it is bound.
  impl_->server.set_socket_options([impl = impl_.get()](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listener = sock;
  });
  // A negative descriptor means the callback never supplied a socket. The global listen() is
  // applied to the already listening socket to change its backlog.
  if (!impl_->server.bind_to_port(at.host, at.port) || impl_->listener < 0 ||
      ::listen(impl_->listener, SOMAXCONN) != 0) {
    return Status::Error("start clash api: listen " + proxy::to_string(at) + ": cannot bind");
  }
  int port = at.port;
  // The thread uses `this`, which holds because the controller cannot be copied or moved and its
  // destructor joins the thread.
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return port;
}

}  // namespace kestrava::engine
