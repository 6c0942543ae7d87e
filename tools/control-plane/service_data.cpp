#include "service_data.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "password_hash.h"

namespace kestrava::control_plane {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

CannedReply canned_reply(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a reply must be an object");
  CannedReply r;
  r.status = j.value("status", 200);
  const json body = j.value("body", json(""));
  bool text = body.is_string();
  r.body = text ? body.get<std::string>() : body.dump();
  r.content_type = j.value("content_type", text ? "text/plain; charset=utf-8" : "application/json");
  return r;
}

Account account(const json& j) {
  Account a;
  a.email = lower(j.at("email").get<std::string>());
  if (j.contains("password")) {
    throw std::runtime_error(a.email + ": store password_hash (kestrava-control-plane hash-password), not password");
  }
  a.password_hash = j.at("password_hash").get<std::string>();
  if (!is_password_hash(a.password_hash)) throw std::runtime_error(a.email + ": malformed password_hash");
  a.username = j.value("username", "");
  if (j.contains("session_ttl_seconds")) a.session_ttl_seconds = j["session_ttl_seconds"].get<int>();
  a.delay_ms = j.value("delay_ms", 0);
  if (j.contains("subscription")) a.subscription = j["subscription"];
  if (j.contains("subscription_reply")) a.subscription_reply = canned_reply(j["subscription_reply"]);
  const json replies = j.value("replies", json::object());
  for (const auto& [name, reply] : replies.items()) {
    if (name != "login" && name != "subscription" && name != "profile") {
      throw std::runtime_error(a.email + ": unknown reply \"" + name + "\"");
    }
    a.replies[name] = canned_reply(reply);
  }
  return a;
}

ServiceData service_data(const json& j) {
  ServiceData d;
  d.origins = j.value("origins", std::vector<std::string>{});
  d.token_ttl_seconds = j.value("token_ttl_seconds", 3600);
  std::set<std::string> emails;
  for (const auto& entry : j.at("accounts")) {
    d.accounts.push_back(account(entry));
    if (!emails.insert(d.accounts.back().email).second) {
      throw std::runtime_error(d.accounts.back().email + ": listed twice");
    }
  }
  return d;
}

}  // namespace

std::optional<ServiceData> load_service_data(const std::string& path, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  try {
    return service_data(json::parse(in));
  } catch (const std::exception& e) {
    error = "data file " + path + ": " + e.what();
    return std::nullopt;
  }
}

}  // namespace kestrava::control_plane
