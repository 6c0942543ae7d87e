#include "cors_policy.h"

#include <httplib.h>

namespace kestrava::control_plane {

CorsPolicy::CorsPolicy(const std::vector<std::string>& extra)
    : allowed_{"kestrava://localhost", "http://kestrava.localhost"} {
  allowed_.insert(extra.begin(), extra.end());
}

bool CorsPolicy::allows(const std::string& origin) const { return allowed_.count(origin) > 0; }

void CorsPolicy::add_reply_headers(const httplib::Request& req, httplib::Response& res) const {
  res.set_header("Vary", "Origin");
  auto origin = req.get_header_value("Origin");
  if (allows(origin)) res.set_header("Access-Control-Allow-Origin", origin);
}

void CorsPolicy::answer_preflight(const httplib::Request& req, httplib::Response& res) const {
  res.status = 204;
  if (!allows(req.get_header_value("Origin"))) return;
  res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
  res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type");
  res.set_header("Access-Control-Max-Age", "600");
  // Chromium asks before a page reaches a loopback service from a less private address.
  if (req.get_header_value("Access-Control-Request-Private-Network") == "true") {
    res.set_header("Access-Control-Allow-Private-Network", "true");
  }
}

}  // namespace kestrava::control_plane
