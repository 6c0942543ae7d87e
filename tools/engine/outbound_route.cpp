#include "outbound_route.h"

#include <set>

namespace kestrava::engine {
namespace {

using nlohmann::json;

const json* find_outbound(const json& outbounds, const std::string& tag) {
  for (const auto& o : outbounds) {
    if (o.is_object() && o.value("tag", "") == tag) return &o;
  }
  return nullptr;
}

Result<Route> socks_route(const json& outbound, const std::string& tag) {
  auto server = outbound.value("server", "");
  auto port = port_member(outbound, "server_port");
  if (server.empty() || !port || *port == 0) {
    return Status::Error("outbound " + tag + ": socks needs server and server_port");
  }
  if (outbound.value("version", "5") != "5") {
    return Status::Error("outbound " + tag + ": only SOCKS version 5 is supported");
  }
  return Route{Route::Kind::socks, tag, {server, *port}, {}};
}

Result<Route> route_for(const json& outbounds, const std::string& tag,
                        std::set<std::string>& seen) {
  const json* outbound = find_outbound(outbounds, tag);
  if (!outbound) return Status::Error("outbound not found: " + tag);
  if (!seen.insert(tag).second) {
    return Status::Error("outbound " + tag + ": urltest members form a loop");
  }
  auto type = outbound->value("type", "");
  if (type == "direct") return Route{Route::Kind::direct, tag, {}, {}};
  if (type == "socks") return socks_route(*outbound, tag);
  if (type == "urltest" || type == "selector") {
    const auto members = outbound->value("outbounds", json::array());
    if (!members.is_array() || members.empty() || !members[0].is_string()) {
      return Status::Error("outbound " + tag + ": " + type + " has no members");
    }
    return route_for(outbounds, members[0].get<std::string>(), seen);
  }
  Route r{Route::Kind::refused, tag, {}, {}};
  r.refusal = "outbound " + tag + " of type \"" + type + "\" cannot carry connections here";
  return r;
}

}  // namespace

std::optional<std::uint16_t> port_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() ? it->get<std::uint64_t>() > 65535
                               : it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(it->get<std::int64_t>());
}

Result<Route> resolve_route(const json& document) {
  const auto outbounds = document.value("outbounds", json::array());
  if (!outbounds.is_array() || outbounds.empty()) return Status::Error("no outbounds");
  std::string final_tag;
  if (document.contains("route") && document["route"].is_object()) {
    final_tag = document["route"].value("final", "");
  }
  if (final_tag.empty()) final_tag = outbounds[0].value("tag", "");
  std::set<std::string> seen;
  return route_for(outbounds, final_tag, seen);
}

}  // namespace kestrava::engine
