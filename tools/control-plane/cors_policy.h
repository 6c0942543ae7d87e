// Which web origins may read the service's replies. The client's page runs under its own
// origin, so every call it makes is cross-origin.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace kestrava::control_plane {

class CorsPolicy {
 public:
  // The client's own origins ("kestrava://localhost", "http://kestrava.localhost") and `extra`.
  explicit CorsPolicy(const std::vector<std::string>& extra);

  bool allows(const std::string& origin) const;

  // On every reply: lets an allowed origin read it. Replies differ by origin, so caches
  // are told so.
  void add_reply_headers(const httplib::Request& req, httplib::Response& res) const;

  // The answer to a preflight (OPTIONS) request.
  void answer_preflight(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::set<std::string> allowed_;
};

}  // namespace kestrava::control_plane
