// The control-plane stand-in as the page meets it: a real process on a real port, asked
// by a real HTTP client, with accounts from a data file that provoke each kind of reply.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/product.h"
#include "child_process.h"

namespace kestrava::test {
namespace {

using nlohmann::json;
constexpr const char* kPassword = "correct horse battery";
constexpr int kDelayMs = 600;

json sample_document() {
  return {
      {"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", 2080}}}},
      {"outbounds",
       {{{"type", "socks"}, {"tag", "JP-Tokyo"}, {"server", "127.0.0.1"}, {"server_port", 1080}},
        {{"type", "direct"}, {"tag", "direct"}}}},
      {"route", {{"final", "JP-Tokyo"}}}};
}

std::string hash_of(const std::string& password) {
  auto r =
      run_to_end({CONTROL_PLANE_PATH, "hash-password", "--iterations", "1000"}, password + "\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, r.out.find('\n'));
}

json account(const std::string& email, const std::string& hash, json extra = json::object()) {
  json a = {
      {"email", email}, {"username", email.substr(0, email.find('@'))}, {"password_hash", hash}};
  a.update(extra);
  return a;
}

// One service for the whole suite, started from a data file with one account per kind of
// reply that the client must cope with.
class ControlPlaneStandin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const std::string hash = hash_of(kPassword);
    json data = {
        {"origins", {"http://data-file.example"}},
        {"accounts",
         {account("user@example.test", hash, {{"subscription", sample_document()}}),
          account("expiring@example.test", hash,
                  {{"session_ttl_seconds", 0}, {"subscription", sample_document()}}),
          account("nosub@example.test", hash),
          account("gone@example.test", hash,
                  {{"subscription_reply", {{"status", 404}, {"body", {{"detail", "gone"}}}}}}),
          account("garbled@example.test", hash,
                  {{"subscription_reply", {{"status", 200}, {"body", "<html>not json</html>"}}}}),
          account("broken@example.test", hash,
                  {{"subscription", sample_document()},
                   {"replies",
                    {{"subscription", {{"status", 502}, {"body", "Bad Gateway from upstream"}}}}}}),
          account("slow@example.test", hash,
                  {{"delay_ms", kDelayMs}, {"subscription", sample_document()}})}},
    };
    auto path = dir_->write("data.json", data.dump(2));
    service_ = new ChildProcess(
        {CONTROL_PLANE_PATH, "--data", path.string(), "--origin", "http://flag.example"},
        dir_->path());
    const std::string line = service_->first_line();
    if (line.starts_with("listening on http://127.0.0.1:")) {
      base_ = line.substr(std::string("listening on ").size());
    } else {
      startup_error_ = line + service_->err();
    }
  }

  // A service that did not start fails every test rather than skipping it.
  void SetUp() override {
    ASSERT_FALSE(base_.empty()) << "service did not start: " << startup_error_;
  }

  static void TearDownTestSuite() {
    delete service_;
    delete dir_;
  }

  static httplib::Client client() {
    httplib::Client c(base_);
    c.set_read_timeout(30, 0);
    return c;
  }

  static httplib::Result login(const std::string& email, const std::string& password) {
    return client().Post("/api/v1/auth/login",
                         json{{"email", email}, {"password", password}}.dump(), "application/json");
  }

  static std::string token_for(const std::string& email) {
    auto res = login(email, kPassword);
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no reply");
    return res ? json::parse(res->body).value("access_token", "") : "";
  }

  static httplib::Result get_with_token(const std::string& path, const std::string& token) {
    return client().Get(
        path.c_str(), {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
  }

  static std::string subscription_url(const std::string& email) {
    auto res = get_with_token("/api/v1/me/subscription", token_for(email));
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body)["formats"]["singbox"]["url"].get<std::string>() : "";
  }

  // A plain GET of an absolute address, as the page fetches the document.
  static httplib::Result fetch(const std::string& url) {
    auto path = url.substr(base_.size());
    EXPECT_EQ(url.substr(0, base_.size()), base_);
    return client().Get(path.c_str());
  }

  static std::string detail_of(const httplib::Result& res) {
    auto body = json::parse(res->body, nullptr, false);
    return body.is_object() ? body.value("detail", "") : "";
  }

  static inline TempDir* dir_ = nullptr;
  static inline ChildProcess* service_ = nullptr;
  static inline std::string base_;
  static inline std::string startup_error_;
};

TEST_F(ControlPlaneStandin, SignInSubscriptionProfileAndDocument) {
  auto res = login("User@Example.test", kPassword);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::parse(res->body);
  const std::string token = body["access_token"];
  EXPECT_GE(token.size(), 32u);
  EXPECT_EQ(body["user"], (json{{"username", "user"}, {"email", "user@example.test"}}));

  auto sub = get_with_token("/api/v1/me/subscription", token);
  ASSERT_TRUE(sub);
  ASSERT_EQ(sub->status, 200);
  const std::string url = json::parse(sub->body)["formats"]["singbox"]["url"];
  EXPECT_TRUE(url.starts_with(base_ + "/sub/")) << url;
  EXPECT_TRUE(url.ends_with("?format=singbox")) << url;
  EXPECT_EQ(url.find(token), std::string::npos)
      << "subscription address must not carry the access token";

  auto profile = get_with_token("/api/v1/me/profile", token);
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_EQ(json::parse(profile->body)["email"], "user@example.test");

  auto doc = fetch(url);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->status, 200);
  EXPECT_EQ(json::parse(doc->body), sample_document());

  // Another sign-in gets its own token; the first stays valid.
  EXPECT_NE(token_for("user@example.test"), token);
  EXPECT_EQ(get_with_token("/api/v1/me/profile", token)->status, 200);
}

TEST_F(ControlPlaneStandin, RefusedRequestsCarryADetail) {
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string token;  // empty: no Authorization header
    int status;
  };
  const std::vector<Case> cases = {
      {"wrong password", "/api/v1/auth/login",
       json{{"email", "user@example.test"}, {"password", "nope"}}.dump(), "", 401},
      {"unknown account", "/api/v1/auth/login",
       json{{"email", "who@example.test"}, {"password", kPassword}}.dump(), "", 401},
      {"body not JSON", "/api/v1/auth/login", "email=user", "", 400},
      {"password missing", "/api/v1/auth/login", json{{"email", "user@example.test"}}.dump(), "",
       422},
      {"profile without token", "/api/v1/me/profile", "", "", 401},
      {"profile with unknown token", "/api/v1/me/profile", "", "not-a-token", 401},
      {"profile with expired token", "/api/v1/me/profile", "", token_for("expiring@example.test"),
       401},
      {"subscription with expired token", "/api/v1/me/subscription", "",
       token_for("expiring@example.test"), 401},
      {"unknown path", "/api/v1/nothing", "", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::Headers headers;
    if (!c.token.empty()) headers.emplace("Authorization", "Bearer " + c.token);
    auto res = c.path.ends_with("login")
                   ? client().Post(c.path.c_str(), headers, c.body, "application/json")
                   : client().Get(c.path.c_str(), headers);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_FALSE(detail_of(res).empty()) << res->body;
  }
}

TEST_F(ControlPlaneStandin, DocumentFailuresComeFromTheDataFile) {
  struct Case {
    const char* email;
    int status;
    bool json_body;
  };
  for (const Case c : {Case{"nosub@example.test", 404, true}, Case{"gone@example.test", 404, true},
                       Case{"garbled@example.test", 200, false}}) {
    SCOPED_TRACE(c.email);
    auto res = fetch(subscription_url(c.email));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(!json::parse(res->body, nullptr, false).is_discarded(), c.json_body) << res->body;
  }
  auto unknown = client().Get("/sub/0123456789abcdef?format=singbox");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ControlPlaneStandin, AnErrorBodyThatIsNotJson) {
  auto res = get_with_token("/api/v1/me/subscription", token_for("broken@example.test"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "Bad Gateway from upstream");
  EXPECT_TRUE(json::parse(res->body, nullptr, false).is_discarded());
  EXPECT_TRUE(res->get_header_value("Content-Type").starts_with("text/plain"));
}

TEST_F(ControlPlaneStandin, ASlowAccountIsAnsweredAfterItsDelay) {
  const auto token = token_for("slow@example.test");
  auto started = std::chrono::steady_clock::now();
  auto res = get_with_token("/api/v1/me/profile", token);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Only a lower bound: the reply may never come before the configured delay.
  EXPECT_GE(waited, std::chrono::milliseconds(kDelayMs));
}

TEST_F(ControlPlaneStandin, OnlyAllowedOriginsMayReadReplies) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const std::string token = token_for("user@example.test");
  const std::string doc_url = subscription_url("user@example.test");
  for (const Case c : {Case{"kestrava://localhost", true}, Case{"http://kestrava.localhost", true},
                       Case{"http://flag.example", true}, Case{"http://data-file.example", true},
                       Case{"http://evil.example", false}, Case{"null", false},
                       Case{"http://kestrava.localhost.evil.example", false}}) {
    SCOPED_TRACE(c.origin);
    const std::string expected = c.allowed ? c.origin : "";
    auto preflight =
        client().Options("/api/v1/me/subscription",
                         {{"Origin", c.origin},
                          {"Access-Control-Request-Method", "GET"},
                          {"Access-Control-Request-Headers", "authorization,content-type"}});
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status / 100, 2);
    EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), expected);
    const auto allowed_headers = preflight->get_header_value("Access-Control-Allow-Headers");
    EXPECT_EQ(allowed_headers.find("Authorization") != std::string::npos, c.allowed)
        << allowed_headers;
    EXPECT_EQ(allowed_headers.find("Content-Type") != std::string::npos, c.allowed)
        << allowed_headers;

    httplib::Headers with_origin = {{"Origin", c.origin}, {"Authorization", "Bearer " + token}};
    std::vector<httplib::Result> replies;
    replies.push_back(client().Get("/api/v1/me/profile", with_origin));
    replies.push_back(client().Get(doc_url.substr(base_.size()).c_str(), {{"Origin", c.origin}}));
    replies.push_back(
        client().Post("/api/v1/auth/login", {{"Origin", c.origin}}, "{}", "application/json"));
    for (const auto& res : replies) {
      ASSERT_TRUE(res);
      EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), expected);
      EXPECT_EQ(res->get_header_value("Vary"), "Origin");
    }
  }
}

// Secrets never reach the console: not the password, not a token, not a document address.
TEST_F(ControlPlaneStandin, LogsHoldNoSecrets) {
  const std::string token = token_for("user@example.test");
  const std::string url = subscription_url("user@example.test");
  ASSERT_TRUE(fetch(url));
  const std::string sub_token = url.substr(url.find("/sub/") + 5, 64);
  const std::string output = service_->out() + service_->err();
  EXPECT_NE(output.find("POST /api/v1/auth/login 200"), std::string::npos) << output;
  for (const auto& secret : {std::string(kPassword), token, sub_token}) {
    EXPECT_EQ(output.find(secret), std::string::npos) << "logged: " << secret;
  }
}

TEST(ControlPlaneData, PasswordHashesAreSaltedAndClearTextIsRefused) {
  const std::string a = hash_of("same password");
  const std::string b = hash_of("same password");
  EXPECT_TRUE(a.starts_with("pbkdf2-sha256$1000$")) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find("same password"), std::string::npos);

  TempDir dir;
  auto path = dir.write(
      "data.json", json{{"accounts", {{{"email", "a@b.test"}, {"password", "plain"}}}}}.dump());
  auto r = run_to_end({CONTROL_PLANE_PATH, "--data", path.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("password_hash"), std::string::npos) << r.err;
}

// A data file the service cannot use ends it at once, with one line that says why.
TEST(ControlPlaneData, BadDataFilesExitWithTheReason) {
  const std::string hash = hash_of(kPassword);
  auto with_accounts = [](const std::vector<json>& accounts) {
    return json{{"accounts", accounts}}.dump();
  };
  struct Case {
    const char* name;
    std::string content;  // empty: the file does not exist
    std::string reason;   // what follows "data file PATH: " (or "read PATH: ")
  };
  const std::vector<Case> cases = {
      {"missing file", "", "No such file or directory"},
      {"not JSON", "{\"accounts\": [", "[json.exception.parse_error."},
      {"no accounts", "{}", "[json.exception.out_of_range.403] key 'accounts' not found"},
      {"clear-text password", with_accounts({{{"email", "a@b.test"}, {"password", "plain"}}}),
       "a@b.test: store password_hash (kestrava-control-plane hash-password), not password"},
      {"malformed hash", with_accounts({account("a@b.test", "pbkdf2-sha256$1$c2FsdA==$aGFzaA==")}),
       "a@b.test: malformed password_hash"},
      {"reply that is not an object",
       with_accounts({account("a@b.test", hash, {{"subscription_reply", 404}})}),
       "a reply must be an object"},
      {"unknown reply",
       with_accounts({account("a@b.test", hash, {{"replies", {{"logout", {{"status", 500}}}}}})}),
       "a@b.test: unknown reply \"logout\""},
      {"account listed twice",
       with_accounts({account("a@b.test", hash), account("A@B.test", hash)}),
       "a@b.test: listed twice"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = dir.path() / (std::string(c.name) + ".json");
    if (!c.content.empty()) dir.write(path.filename().string(), c.content);
    auto r = run_to_end({CONTROL_PLANE_PATH, "--data", path.string()});
    EXPECT_EQ(r.exit_code, 1);
    const std::string line =
        "kestrava-control-plane: " + std::string(c.content.empty() ? "read " : "data file ") +
        path.string() + ": " + c.reason;
    EXPECT_TRUE(r.err.starts_with(line)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST(ControlPlaneCommandLine, MistakesExitWithTheReason) {
  const std::string usage =
      "usage: kestrava-control-plane --data PATH [--host IP] [--port N] [--origin ORIGIN]... "
      "[--token-ttl SECONDS]\n"
      "       kestrava-control-plane hash-password [--iterations N]  (password on stdin)\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    int exit_code;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{}, "", 2, usage},
      {{"--data"}, "", 2, usage},
      {{"--port", "80"}, "", 2, usage},
      {{"--data", "data.json", "--colour", "red"}, "", 2, usage},
      {{"--data", "data.json", "--port", "eighty"}, "", 1, "kestrava-control-plane: stoi\n"},
      {{"hash-password", "--rounds", "3"}, "secret\n", 2, usage},
      {{"hash-password"}, "", 2, "hash-password: no password on standard input\n"},
      {{"hash-password", "--iterations", "0"},
       "secret\n",
       1,
       "kestrava-control-plane: PBKDF2 failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {CONTROL_PLANE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_to_end(argv, c.stdin_text);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// What the demo prints is what the shipped data file accepts.
TEST(ControlPlaneDemoData, DemoCredentialsSignInAndGetTheSampleDocument) {
  TempDir dir;
  ChildProcess service({CONTROL_PLANE_PATH, "--data", DEMO_DATA_PATH}, dir.path());
  const std::string line = service.first_line();
  ASSERT_TRUE(line.starts_with("listening on ")) << line << service.err();
  httplib::Client c(line.substr(std::string("listening on ").size()));
  // The shipped hash takes PBKDF2's full 600,000 iterations, as long as the machine (or a
  // sanitizer build) needs for them: the client waits as long as the test may run.
  c.set_read_timeout(std::chrono::seconds(120));
  auto login =
      c.Post("/api/v1/auth/login", R"({"email":"demo@kestrava.test","password":"kestrava-demo"})",
             "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  auto token = json::parse(login->body)["access_token"].get<std::string>();
  auto sub = c.Get("/api/v1/me/subscription", {{"Authorization", "Bearer " + token}});
  auto url = json::parse(sub->body)["formats"]["singbox"]["url"].get<std::string>();
  auto doc = c.Get(url.substr(url.find("/sub/")).c_str());
  ASSERT_TRUE(doc);
  auto document = json::parse(doc->body);
  std::vector<std::string> tags;
  for (const auto& o : document["outbounds"]) tags.push_back(o["tag"]);
  EXPECT_EQ(tags, (std::vector<std::string>{"auto", "JP-Tokyo", "US-LA", "SG-Singapore", "direct",
                                            "block", "dns-out"}));
  // The demo's engine listens where the host waits for it.
  EXPECT_EQ(document["inbounds"][0]["listen"], product::kListenerHost);
  EXPECT_EQ(document["inbounds"][0]["listen_port"], product::kListenerPort);
  EXPECT_EQ(document["route"]["final"], "auto");
}

}  // namespace
}  // namespace kestrava::test
