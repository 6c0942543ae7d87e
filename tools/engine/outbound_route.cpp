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

std::optional<Route> socks_route(const json& outbound, const std::string& tag, std::string& error) {
  auto server = outbound.value("server", "");
  auto port = outbound.value("server_port", 0);
  if (server.empty() || port <= 0 || port > 65535) {
    error = "outbound " + tag + ": socks needs server and server_port";
    return std::nullopt;
  }
  if (outbound.value("version", "5") != "5") {
    error = "outbound " + tag + ": only SOCKS version 5 is supported";
    return std::nullopt;
  }
  Route r{Route::Kind::socks, tag, {server, static_cast<std::uint16_t>(port)}, {}};
  return r;
}

std::optional<Route> route_for(const json& outbounds, const std::string& tag,
                               std::set<std::string>& seen, std::string& error) {
  const json* outbound = find_outbound(outbounds, tag);
  if (!outbound) {
    error = "outbound not found: " + tag;
    return std::nullopt;
  }
  if (!seen.insert(tag).second) {
    error = "outbound " + tag + ": urltest members form a loop";
    return std::nullopt;
  }
  auto type = outbound->value("type", "");
  if (type == "direct") return Route{Route::Kind::direct, tag, {}, {}};
  if (type == "socks") return socks_route(*outbound, tag, error);
  if (type == "urltest" || type == "selector") {
    const auto members = outbound->value("outbounds", json::array());
    if (!members.is_array() || members.empty() || !members[0].is_string()) {
      error = "outbound " + tag + ": " + type + " has no members";
      return std::nullopt;
    }
    return route_for(outbounds, members[0].get<std::string>(), seen, error);
  }
  Route r{Route::Kind::refused, tag, {}, {}};
  r.refusal = "outbound " + tag + " of type \"" + type + "\" cannot carry connections here";
  return r;
}

}  // namespace

std::optional<Route> resolve_route(const json& document, std::string& error) {
  const auto outbounds = document.value("outbounds", json::array());
  if (!outbounds.is_array() || outbounds.empty()) {
    error = "no outbounds";
    return std::nullopt;
  }
  std::string final_tag;
  if (document.contains("route") && document["route"].is_object()) {
    final_tag = document["route"].value("final", "");
  }
  if (final_tag.empty()) final_tag = outbounds[0].value("tag", "");
  std::set<std::string> seen;
  return route_for(outbounds, final_tag, seen, error);
}

}  // namespace kestrava::engine
