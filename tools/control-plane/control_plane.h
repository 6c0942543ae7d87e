// The service's HTTP API on a cpp-httplib server:
//   POST /api/v1/auth/login          {email, password} -> {access_token, token_type, user}
//   GET  /api/v1/me/subscription     bearer -> {formats: {singbox: {url}}}
//   GET  /api/v1/me/profile          bearer -> the user {username, email}
//   GET  /sub/{token}?format=singbox the account's sing-box document (public, no bearer)
// Failures are JSON objects with `detail`, unless the data file asks for another reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/status.h"
#include "cors_policy.h"
#include "service_data.h"
#include "session_store.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace kestrava::control_plane {

class ControlPlane {
 public:
  // `base_url` is the service's own address ("http://127.0.0.1:PORT"): the subscription
  // addresses handed out point at it. Fails when the system gives no random bytes for them.
  static Result<std::unique_ptr<ControlPlane>> create(ServiceData data, CorsPolicy cors,
                                                      std::chrono::seconds token_ttl,
                                                      std::string base_url);

  // Registers the routes and the CORS handling. The server must not outlive this object.
  void attach(httplib::Server& server);

 private:
  ControlPlane(ServiceData data, CorsPolicy cors, std::chrono::seconds token_ttl,
               std::string base_url);

  void login(const httplib::Request& req, httplib::Response& res);
  void subscription(const httplib::Request& req, httplib::Response& res);
  void profile(const httplib::Request& req, httplib::Response& res);
  void document(const httplib::Request& req, httplib::Response& res);

  // The account of the request's bearer token; otherwise answers 401 and gives nothing.
  std::optional<std::size_t> authenticate(const httplib::Request& req, httplib::Response& res);
  std::optional<std::size_t> find_account(const std::string& email) const;
  // Waits the account's delay; true when the data file replaces this reply (then sent).
  bool delay_or_replace(const Account& account, const std::string& reply, httplib::Response& res);

  ServiceData data_;
  CorsPolicy cors_;
  std::chrono::seconds token_ttl_;
  std::string base_url_;
  SessionStore sessions_;
  std::unordered_map<std::string, std::size_t> subscription_tokens_;
  std::vector<std::string> subscription_token_of_;
};

}  // namespace kestrava::control_plane
