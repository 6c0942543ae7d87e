#include "core/engine_controller.h"

#include <array>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <cstdio>
#include <functional>
#include <string_view>

#include "platform/random_bytes.h"

namespace kestrava {

namespace {

using asio::ip::tcp;
using nlohmann::json;

constexpr std::size_t kSecretBytes = 32;
// How much longer than its own limit a delay request may take before the host gives up on
// the engine's answer.
constexpr std::chrono::milliseconds kAnswerMargin{2000};
// An answer larger than any the controller gives is cut off here.
constexpr std::size_t kMaxAnswer = 64 * 1024;
// The list of open connections grows with them: a few hundred bytes each.
constexpr std::size_t kMaxConnectionsAnswer = 64 * 1024 * 1024;
// How long the engine may take to list or close the connections.
constexpr std::chrono::milliseconds kConnectionsLimit{5000};

std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every byte but the unreserved ones as %XX, so that a tag (any text) stays one path segment
// or one query value.
std::string percent_encoded(const std::string& text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

struct HttpAnswer {
  int status = -1;  // -1: no connection, or no HTTP answer; 0: no whole answer in time
  std::string body;
};

// One request on 127.0.0.1:`port`, the connection closed after it; gives up at `limit`, and
// reads no more than `max_answer` bytes.
HttpAnswer request(const char* method, int port, const std::string& target,
                   const std::string& secret, std::chrono::milliseconds limit,
                   std::size_t max_answer = kMaxAnswer) {
  asio::io_context io;
  tcp::socket socket(io);
  const std::string request = std::string(method) + " " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret +
                              "\r\nConnection: close\r\n\r\n";
  std::string received;
  std::array<char, 4096> chunk{};
  bool connected = false;
  bool finished = false;
  std::function<void()> read_more = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](std::error_code ec, std::size_t n) {
      received.append(chunk.data(), n);
      if (ec || received.size() > max_answer) {
        finished = !ec || ec == asio::error::eof;
        return;
      }
      read_more();
    });
  };
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(port));
  socket.async_connect(endpoint, [&](std::error_code ec) {
    if (ec) return;
    connected = true;
    asio::async_write(socket, asio::buffer(request), [&](std::error_code wec, std::size_t) {
      if (!wec) read_more();
    });
  });
  io.run_for(limit);
  if (!finished) return {connected ? 0 : -1, {}};
  // "HTTP/1.1 200 OK\r\n...\r\n\r\n<body>"
  HttpAnswer answer;
  if (std::sscanf(received.c_str(), "HTTP/1.%*d %d", &answer.status) != 1) return {};
  const std::size_t head_end = received.find("\r\n\r\n");
  if (head_end == std::string::npos) return {};
  answer.body = received.substr(head_end + 4);
  // A chunked body: the chunks are joined; a body that is not whole is dropped.
  if (received.substr(0, head_end).find("Transfer-Encoding: chunked") != std::string::npos ||
      received.substr(0, head_end).find("transfer-encoding: chunked") != std::string::npos) {
    std::string joined;
    std::size_t at = 0;
    for (;;) {
      const std::size_t line_end = answer.body.find("\r\n", at);
      unsigned long long size = 0;
      if (line_end == std::string::npos ||
          std::sscanf(answer.body.c_str() + at, "%llx", &size) != 1 ||
          line_end + 2 + size > answer.body.size()) {
        return {answer.status, {}};
      }
      if (size == 0) break;
      joined.append(answer.body, line_end + 2, size);
      at = line_end + 2 + size + 2;
    }
    answer.body = std::move(joined);
    return answer;
  }
  // The engine's short answers may come with stray bytes around the JSON: it is read from
  // its first brace to its last.
  if (std::size_t brace = answer.body.find('{'); brace != std::string::npos) {
    answer.body = answer.body.substr(brace, answer.body.rfind('}') + 1 - brace);
  }
  return answer;
}

// What a request that failed names: the status the engine answered, or that it did not.
std::string unanswered(const std::string& what, const HttpAnswer& answer) {
  if (answer.status <= 0) return what + ": the engine did not answer";
  return what + ": the engine answered " + std::to_string(answer.status);
}

}  // namespace

Result<EngineController> new_controller() {
  Result<std::string> bytes = platform::random_bytes(kSecretBytes);
  if (!bytes.ok()) return bytes.status();
  asio::io_context io;
  std::error_code ec;
  tcp::acceptor acceptor(io);
  acceptor.open(tcp::v4(), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0), ec);
  if (ec) return Status::Error("find a free loopback port: " + ec.message());
  const int port = acceptor.local_endpoint(ec).port();
  if (ec) return Status::Error("find a free loopback port: " + ec.message());
  return EngineController{port, hex(*bytes)};
}

void put_controller(json& document, const EngineController& controller) {
  json& experimental = document["experimental"];
  if (!experimental.is_object()) experimental = json::object();
  json clash = json::object();
  // default_mode is how the engine routes ("rule", "global"): the document's own choice,
  // and it opens nothing. The rest goes: external_ui serves files through the controller,
  // the access_control_* fields let web pages read it, and the address and secret are the
  // host's.
  if (experimental.contains("clash_api") && experimental["clash_api"].is_object() &&
      experimental["clash_api"].contains("default_mode")) {
    clash["default_mode"] = experimental["clash_api"]["default_mode"];
  }
  clash["external_controller"] = "127.0.0.1:" + std::to_string(controller.port);
  clash["secret"] = controller.secret;
  experimental["clash_api"] = std::move(clash);
}

std::optional<EngineController> controller_of(const json& document) {
  const json* clash = nullptr;
  if (document.is_object() && document.contains("experimental") &&
      document["experimental"].is_object() && document["experimental"].contains("clash_api")) {
    clash = &document["experimental"]["clash_api"];
  }
  if (clash == nullptr || !clash->is_object()) return std::nullopt;
  const auto address = clash->find("external_controller");
  const auto secret = clash->find("secret");
  if (address == clash->end() || !address->is_string() || secret == clash->end() ||
      !secret->is_string() || secret->get<std::string>().empty()) {
    return std::nullopt;
  }
  constexpr std::string_view kLoopback = "127.0.0.1:";
  const std::string& text = address->get_ref<const std::string&>();
  if (!text.starts_with(kLoopback)) return std::nullopt;
  const std::string_view digits = std::string_view(text).substr(kLoopback.size());
  int port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) {
    return std::nullopt;
  }
  return EngineController{port, secret->get<std::string>()};
}

DelayAnswer ask_delay(const EngineController& controller, const std::string& tag,
                      const std::string& url, int timeout_ms) {
  std::string target =
      "/proxies/" + percent_encoded(tag) + "/delay?timeout=" + std::to_string(timeout_ms);
  if (!url.empty()) target += "&url=" + percent_encoded(url);
  const HttpAnswer answer = request("GET", controller.port, target, controller.secret,
                                    std::chrono::milliseconds(timeout_ms) + kAnswerMargin);
  switch (answer.status) {
    case 200: {
      const json body = json::parse(answer.body, nullptr, false);
      if (body.is_object() && body.contains("delay") && body["delay"].is_number_integer()) {
        return {MeasureOutcome::kOk, body["delay"].get<int>()};
      }
      return {MeasureOutcome::kError, std::nullopt};
    }
    case 504:
      return {MeasureOutcome::kTimeout, std::nullopt};
    case 404:
      return {MeasureOutcome::kUnknown, std::nullopt};
    case 0:
      // The engine did not answer within its own limit and the margin.
      return {MeasureOutcome::kTimeout, std::nullopt};
    default:
      return {MeasureOutcome::kError, std::nullopt};
  }
}

bool controller_answers(const EngineController& controller, std::chrono::milliseconds limit) {
  return request("GET", controller.port, "/version", controller.secret, limit).status == 200;
}

Result<json> ask_connections(const EngineController& controller) {
  const HttpAnswer answer = request("GET", controller.port, "/connections", controller.secret,
                                    kConnectionsLimit, kMaxConnectionsAnswer);
  if (answer.status != 200) return Status::Error(unanswered("list the connections", answer));
  json body = json::parse(answer.body, nullptr, false);
  if (!body.is_object())
    return Status::Error("list the connections: the engine's answer is not JSON");
  return body;
}

Status close_connections(const EngineController& controller, const std::optional<std::string>& id,
                         std::chrono::milliseconds limit) {
  const std::string target = id ? "/connections/" + percent_encoded(*id) : "/connections";
  const HttpAnswer answer = request("DELETE", controller.port, target, controller.secret, limit);
  if (answer.status / 100 != 2) return Status::Error(unanswered("close the connections", answer));
  return Status::OK();
}

}  // namespace kestrava
