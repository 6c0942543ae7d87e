// The document's outbounds by tag, and where a connection sent to one of them really goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/status.h"
#include "host_port.h"

namespace kestrava::engine {

struct Route {
  enum class Kind { direct, socks, refused };
  Kind kind = Kind::direct;
  std::string tag;         // the outbound that carries the traffic
  proxy::HostPort server;  // for socks: the upstream SOCKS5 server
  std::string refusal;     // for refused: why connections cannot go out this way
  // The tags followed, from the one asked for to `tag` (groups lead to their first member).
  std::vector<std::string> chain;
};

// One outbound as far as the engine acts on it; groups keep their members' tags.
struct Outbound {
  std::string type;
  proxy::HostPort server;            // for socks
  std::vector<std::string> members;  // for urltest and selector
};

// Every outbound of the document by tag (the first of equal tags counts). Only what the
// engine needs is kept, so that a document of tens of thousands of nodes stays small.
class OutboundTable {
 public:
  // Reads `outbounds`; fails for none, or for a socks outbound without server or of another
  // SOCKS version.
  static Result<OutboundTable> read(const nlohmann::json& document);

  bool contains(const std::string& tag) const { return by_tag_.contains(tag); }
  std::size_t size() const { return by_tag_.size(); }
  const std::string& first_tag() const { return first_tag_; }

  // Follows `tag` through "urltest" and "selector" groups to their first member. Fails for
  // an unknown tag, a group without members or groups that lead back to themselves.
  Result<Route> route(const std::string& tag) const;

 private:
  std::unordered_map<std::string, Outbound> by_tag_;
  std::string first_tag_;
};

// The member `key` of `object` as a port: an integer from 0 to 65535. A number of any other
// kind is none, whatever it would round to: a fraction, or an integer too large even for 64
// bits, which the JSON reader keeps as a floating-point value.
std::optional<std::uint16_t> port_member(const nlohmann::json& object, const char* key);

// `route.final`, else the first outbound's tag.
std::string final_tag(const nlohmann::json& document, const OutboundTable& outbounds);

}  // namespace kestrava::engine
