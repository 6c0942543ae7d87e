#include "control_plane.h"

#include <algorithm>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "password_hash.h"
#include "random_token.h"

namespace kestrava::control_plane {
namespace {

using nlohmann::json;
constexpr const char* kJson = "application/json";

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void send_detail(httplib::Response& res, int status, const std::string& detail) {
  send_json(res, status, {{"detail", detail}});
}

// A failure of the service itself (no random bytes, no hash) is answered the way cpp-httplib
// answers a handler that throws: 500 with the reason in EXCEPTION_WHAT; the error handler
// gives the body.
void send_failure(httplib::Response& res, const Status& failure) {
  res.status = 500;
  res.set_header("EXCEPTION_WHAT", failure.message());
}

json user_of(const Account& a) { return {{"username", a.username}, {"email", a.email}}; }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

ControlPlane::ControlPlane(ServiceData data, CorsPolicy cors, std::chrono::seconds token_ttl,
                           std::string base_url)
    : data_(std::move(data)),
      cors_(std::move(cors)),
      token_ttl_(token_ttl),
      base_url_(std::move(base_url)) {}

Result<std::unique_ptr<ControlPlane>> ControlPlane::create(ServiceData data, CorsPolicy cors,
                                                           std::chrono::seconds token_ttl,
                                                           std::string base_url) {
  std::unique_ptr<ControlPlane> service(
      new ControlPlane(std::move(data), std::move(cors), token_ttl, std::move(base_url)));
  for (std::size_t i = 0; i < service->data_.accounts.size(); ++i) {
    Result<std::string> token = random_token();
    if (!token.ok()) return token.status();
    service->subscription_token_of_.push_back(*token);
    service->subscription_tokens_[*token] = i;
  }
  return service;
}

void ControlPlane::attach(httplib::Server& server) {
  using httplib::Request;
  using httplib::Response;
  server.Post("/api/v1/auth/login", [this](const Request& q, Response& s) { login(q, s); });
  server.Get("/api/v1/me/subscription",
             [this](const Request& q, Response& s) { subscription(q, s); });
  server.Get("/api/v1/me/profile", [this](const Request& q, Response& s) { profile(q, s); });
  server.Get(R"(/sub/([^/]+))", [this](const Request& q, Response& s) { document(q, s); });
  server.Options(R"(.*)", [this](const Request& q, Response& s) { cors_.answer_preflight(q, s); });
  server.set_error_handler([](const Request&, Response& s) {
    if (s.body.empty()) send_detail(s, s.status, s.status == 404 ? "Not Found" : "Error");
  });
  server.set_post_routing_handler(
      [this](const Request& q, Response& s) { cors_.add_reply_headers(q, s); });
}

void ControlPlane::login(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) return send_detail(res, 400, "request body is not JSON");
  if (!body.is_object() || !body.contains("email") || !body["email"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return send_detail(res, 422, "email and password are required");
  }
  auto index = find_account(body["email"].get<std::string>());
  Result<bool> matches = index ? verify_password(body["password"].get<std::string>(),
                                                 data_.accounts[*index].password_hash)
                               : false;
  if (!matches.ok()) return send_failure(res, matches.status());
  if (!*matches) return send_detail(res, 401, "Incorrect email or password");
  const Account& account = data_.accounts[*index];
  if (delay_or_replace(account, "login", res)) return;
  auto ttl =
      account.session_ttl_seconds ? std::chrono::seconds(*account.session_ttl_seconds) : token_ttl_;
  Result<std::string> token = sessions_.issue(*index, ttl);
  if (!token.ok()) return send_failure(res, token.status());
  send_json(res, 200,
            {{"access_token", *token}, {"token_type", "bearer"}, {"user", user_of(account)}});
}

void ControlPlane::subscription(const httplib::Request& req, httplib::Response& res) {
  auto index = authenticate(req, res);
  if (!index || delay_or_replace(data_.accounts[*index], "subscription", res)) return;
  std::string url = base_url_ + "/sub/" + subscription_token_of_[*index] + "?format=singbox";
  send_json(res, 200, {{"formats", {{"singbox", {{"url", url}}}}}});
}

void ControlPlane::profile(const httplib::Request& req, httplib::Response& res) {
  auto index = authenticate(req, res);
  if (!index || delay_or_replace(data_.accounts[*index], "profile", res)) return;
  send_json(res, 200, user_of(data_.accounts[*index]));
}

void ControlPlane::document(const httplib::Request& req, httplib::Response& res) {
  auto it = subscription_tokens_.find(req.matches[1].str());
  if (it == subscription_tokens_.end()) return send_detail(res, 404, "subscription not found");
  if (req.has_param("format") && req.get_param_value("format") != "singbox") {
    return send_detail(res, 400, "unsupported format");
  }
  const Account& account = data_.accounts[it->second];
  delay_or_replace(account, "", res);
  if (account.subscription_reply) {
    res.status = account.subscription_reply->status;
    res.set_content(account.subscription_reply->body,
                    account.subscription_reply->content_type.c_str());
  } else if (account.subscription) {
    res.status = 200;
    res.set_content(account.subscription->dump(), kJson);
  } else {
    send_detail(res, 404, "subscription not found");
  }
}

std::optional<std::size_t> ControlPlane::authenticate(const httplib::Request& req,
                                                      httplib::Response& res) {
  const std::string header = req.get_header_value("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  if (!header.starts_with(scheme)) {
    send_detail(res, 401, "Not authenticated");
    return std::nullopt;
  }
  auto index = sessions_.account_of(header.substr(scheme.size()));
  if (!index) send_detail(res, 401, "Invalid or expired token");
  return index;
}

std::optional<std::size_t> ControlPlane::find_account(const std::string& email) const {
  auto wanted = lower(email);
  for (std::size_t i = 0; i < data_.accounts.size(); ++i) {
    if (data_.accounts[i].email == wanted) return i;
  }
  return std::nullopt;
}

bool ControlPlane::delay_or_replace(const Account& account, const std::string& reply,
                                    httplib::Response& res) {
  if (account.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(account.delay_ms));
  auto it = account.replies.find(reply);
  if (it == account.replies.end()) return false;
  res.status = it->second.status;
  res.set_content(it->second.body, it->second.content_type.c_str());
  return true;
}

}  // namespace kestrava::control_plane
