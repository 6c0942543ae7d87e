// The data file: accounts, their subscription documents and how the service answers them.
//
// {
//   "origins": ["http://127.0.0.1:5173"],        extra origins allowed to read replies
//   "token_ttl_seconds": 3600,                    lifetime of an access token
//   "accounts": [{
//     "email": "demo@kestrava.test", "username": "demo",
//     "password_hash": "pbkdf2-sha256$...",       from `kestrava-control-plane hash-password`
//     "session_ttl_seconds": 0,                   optional: this account's token lifetime
//     "delay_ms": 1500,                           optional: every reply for it waits this long
//     "subscription": { ... },                    the sing-box document served at /sub/...
//     "subscription_reply": {"status": 404, "body": "gone"},   optional: served instead
//     "replies": {"login": R, "subscription": R, "profile": R} optional: replaces the API reply
//   }]
// }
// A canned reply R is {"status": N, "body": B, "content_type": T}: a text body is sent as
// it is (text/plain unless T says otherwise), any other JSON value as JSON.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava::control_plane {

struct CannedReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

struct Account {
  std::string email;
  std::string username;
  std::string password_hash;
  std::optional<int> session_ttl_seconds;
  int delay_ms = 0;
  std::optional<nlohmann::ordered_json> subscription;  // kept in the file's key order
  std::optional<CannedReply> subscription_reply;
  std::map<std::string, CannedReply> replies;  // by "login", "subscription", "profile"
};

struct ServiceData {
  std::vector<std::string> origins;
  int token_ttl_seconds = 3600;
  std::vector<Account> accounts;
};

// Fails when the file cannot be read or is not in the form above. A clear-text "password" in
// an account is refused.
Result<ServiceData> load_service_data(const std::string& path);

}  // namespace kestrava::control_plane
