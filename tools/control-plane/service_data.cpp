#include "service_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "password_hash.h"

namespace kestrava::control_plane {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

Result<CannedReply> canned_reply(const json& j) {
  if (!j.is_object()) return Status::Error("a reply must be an object");
  CannedReply r;
  r.status = j.value("status", 200);
  const json body = j.value("body", json(""));
  bool text = body.is_string();
  r.body = text ? body.get<std::string>() : body.dump();
  r.content_type = j.value("content_type", text ? "text/plain; charset=utf-8" : "application/json");
  return r;
}

Result<Account> account(const json& j) {
  Account a;
  a.email = lower(j.at("email").get<std::string>());
  if (j.contains("password")) {
    return Status::Error(
        a.email + ": store password_hash (kestrava-control-plane hash-password), not password");
  }
  a.password_hash = j.at("password_hash").get<std::string>();
  if (!is_password_hash(a.password_hash))
    return Status::Error(a.email + ": malformed password_hash");
  a.username = j.value("username", "");
  if (j.contains("session_ttl_seconds"))
    a.session_ttl_seconds = j["session_ttl_seconds"].get<int>();
  a.delay_ms = j.value("delay_ms", 0);
  if (j.contains("subscription")) a.subscription = j["subscription"];
  if (j.contains("subscription_reply")) {
    Result<CannedReply> reply = canned_reply(j["subscription_reply"]);
    if (!reply.ok()) return reply.status();
    a.subscription_reply = *reply;
  }
  const json replies = j.value("replies", json::object());
  for (const auto& [name, reply] : replies.items()) {
    if (name != "login" && name != "subscription" && name != "profile") {
      return Status::Error(a.email + ": unknown reply \"" + name + "\"");
    }
    Result<CannedReply> canned = canned_reply(reply);
    if (!canned.ok()) return canned.status();
    a.replies[name] = *canned;
  }
  return a;
}

Result<ServiceData> service_data(const json& j) {
  ServiceData d;
  d.origins = j.value("origins", std::vector<std::string>{});
  d.token_ttl_seconds = j.value("token_ttl_seconds", 3600);
  std::set<std::string> emails;
  for (const auto& entry : j.at("accounts")) {
    Result<Account> a = account(entry);
    if (!a.ok()) return a.status();
    if (!emails.insert(a->email).second) return Status::Error(a->email + ": listed twice");
    d.accounts.push_back(std::move(*a));
  }
  return d;
}

}  // namespace

Result<ServiceData> load_service_data(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Status::Error("read " + path + ": " + std::strerror(errno));
  // The JSON library reports a document it cannot read, or a field that is missing or of the
  // wrong type, by throwing.
  try {
    Result<ServiceData> data = service_data(json::parse(in));
    if (!data.ok()) return data.status().prefixed("data file " + path);
    return data;
  } catch (const std::exception& e) {
    return Status::Error("data file " + path + ": " + e.what());
  }
}

}  // namespace kestrava::control_plane
