// An HTTP request to the control-plane stand-in, handled without a network: the bytes are
// the request as a client sends it, read by cpp-httplib's server from a stream in memory
// and routed to the service's handlers, as its listener does with a socket. Tokens cannot
// be guessed, so "@T" and "@U" in the input stand for the access tokens of the two accounts
// and "@S" and "@R" for their subscription tokens. The service answers every request with
// a well-formed reply and never fails on its own (500).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "control_plane.h"
#include "fail.h"
#include "password_hash.h"

namespace {

using namespace kestrava;
using namespace kestrava::control_plane;
using nlohmann::json;

using kestrava::fuzz::fail;

// One request in, the reply out.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string request) : in_(std::move(request)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size() - at_);
    in_.copy(ptr, n, at_);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8787;
  }
  socket_t socket() const override { return 0; }
  const std::string& reply() const { return out_; }

 private:
  std::string in_;
  size_t at_ = 0;
  std::string out_;
};

// The server's own request processing, fed from memory.
class MemoryServer final : public httplib::Server {
 public:
  std::string answer(std::string request) {
    MemoryStream stream(std::move(request));
    bool closed = false;
    process_request(stream, true, closed, nullptr);
    return stream.reply();
  }
};

constexpr const char* kPassword = "fuzz-password";

nlohmann::ordered_json document() {
  return {
      {"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}}},
      {"outbounds",
       {{{"type", "socks"}, {"tag", "JP-Tokyo"}, {"server", "127.0.0.1"}, {"server_port", 1080}}}}};
}

struct Service {
  Service() {
    // One iteration: the hash is checked for every sign-in the fuzzer sends.
    Result<std::string> hash = hash_password(kPassword, 1);
    if (!hash.ok()) fail(hash.message());
    ServiceData data;
    data.origins = {"http://fuzz.example"};
    Account plain{"plain@example.test", "plain",      *hash, std::nullopt, 0,
                  document(),           std::nullopt, {}};
    Account canned{"canned@example.test",
                   "canned",
                   *hash,
                   60,
                   0,
                   std::nullopt,
                   CannedReply{200, "text/html", "<html>not json</html>"},
                   {{"profile", CannedReply{503, "", "down for maintenance"}}}};
    data.accounts = {plain, canned};
    auto made = ControlPlane::create(std::move(data), CorsPolicy({}), std::chrono::seconds(3600),
                                     "http://127.0.0.1:8787");
    if (!made.ok()) fail(made.message());
    service = std::move(made).value();
    service->attach(server);
    access = {token_of("plain@example.test"), token_of("canned@example.test")};
    subscription = {subscription_of(access[0]), subscription_of(access[1])};
  }

  std::string token_of(const std::string& email) {
    const std::string body = json{{"email", email}, {"password", kPassword}}.dump();
    const json reply =
        json::parse(body_of(server.answer("POST /api/v1/auth/login HTTP/1.1\r\nContent-Type: "
                                          "application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body)),
                    nullptr, false);
    if (!reply.is_object() || !reply.contains("access_token"))
      fail("sign-in failed: " + reply.dump());
    return reply["access_token"];
  }

  std::string subscription_of(const std::string& token) {
    const json reply = json::parse(
        body_of(server.answer("GET /api/v1/me/subscription HTTP/1.1\r\nAuthorization: Bearer " +
                              token + "\r\n\r\n")),
        nullptr, false);
    const std::string url = reply.is_object() ? reply["formats"]["singbox"].value("url", "") : "";
    const auto at = url.find("/sub/");
    if (at == std::string::npos) fail("no subscription address: " + reply.dump());
    return url.substr(at + 5, url.find('?') - at - 5);
  }

  static std::string body_of(const std::string& reply) {
    const auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  MemoryServer server;
  std::unique_ptr<ControlPlane> service;
  std::vector<std::string> access;
  std::vector<std::string> subscription;
};

std::string with_tokens(std::string text, const Service& s) {
  const std::pair<const char*, const std::string*> marks[] = {{"@T", &s.access[0]},
                                                              {"@U", &s.access[1]},
                                                              {"@S", &s.subscription[0]},
                                                              {"@R", &s.subscription[1]}};
  for (const auto& [mark, token] : marks) {
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + token->size()))
      text.replace(at, 2, *token);
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service* service = new Service();
  const std::string request =
      with_tokens(std::string(reinterpret_cast<const char*>(data), size), *service);
  std::string reply = service->server.answer(request);
  if (reply.empty()) return 0;  // nothing that reads as a request line: the connection ends
  // Interim replies ("100 Continue" to "Expect: 100-continue") come before the final one.
  while (reply.starts_with("HTTP/1.1 1") && reply.find("\r\n\r\n") != std::string::npos)
    reply.erase(0, reply.find("\r\n\r\n") + 4);
  if (reply.size() < 12 || !reply.starts_with("HTTP/1.1 ") ||
      reply.find("\r\n\r\n") == std::string::npos)
    fail("malformed reply: " + reply.substr(0, 200));
  const int status = std::atoi(reply.c_str() + 9);
  if (status < 200 || status > 599) fail("status " + std::to_string(status));
  if (status == 500) fail("the service failed on a request: " + reply.substr(0, 400));
  return 0;
}
