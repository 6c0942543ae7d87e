#include "outbound_route.h"

#include <algorithm>

namespace kestrava::engine {
namespace {

using nlohmann::json;

Result<Outbound> read_outbound(const json& outbound, const std::string& tag) {
  Outbound o;
  o.type = outbound.value("type", "");
  if (o.type == "socks") {
    auto server = outbound.value("server", "");
    auto port = port_member(outbound, "server_port");
    if (server.empty() || !port || *port == 0) {
      return Status::Error("outbound " + tag + ": socks needs server and server_port");
    }
    if (outbound.value("version", "5") != "5") {
      return Status::Error("outbound " + tag + ": only SOCKS version 5 is supported");
    }
    o.server = {server, *port};
  } else if (o.type == "urltest" || o.type == "selector") {
    const auto members = outbound.value("outbounds", json::array());
    if (members.is_array()) {
      for (const auto& m : members) {
        if (m.is_string()) o.members.push_back(m.get<std::string>());
      }
    }
  }
  return o;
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

Result<OutboundTable> OutboundTable::read(const json& document) {
  const auto it = document.find("outbounds");
  if (it == document.end() || !it->is_array() || it->empty()) {
    return Status::Error("no outbounds");
  }
  OutboundTable table;
  table.by_tag_.reserve(it->size());
  for (const auto& outbound : *it) {
    if (!outbound.is_object()) continue;
    auto tag = outbound.value("tag", "");
    if (table.first_tag_.empty() && table.by_tag_.empty()) table.first_tag_ = tag;
    if (table.by_tag_.contains(tag)) continue;
    Result<Outbound> o = read_outbound(outbound, tag);
    if (!o.ok()) return o.status();
    table.by_tag_.emplace(std::move(tag), std::move(*o));
  }
  return table;
}

Result<Route> OutboundTable::route(const std::string& tag) const {
  Route r;
  std::string next = tag;
  for (;;) {
    auto it = by_tag_.find(next);
    if (it == by_tag_.end()) return Status::Error("outbound not found: " + next);
    if (std::find(r.chain.begin(), r.chain.end(), next) != r.chain.end()) {
      return Status::Error("outbound " + next + ": urltest members form a loop");
    }
    r.chain.push_back(next);
    const Outbound& o = it->second;
    if (o.type == "urltest" || o.type == "selector") {
      if (o.members.empty())
        return Status::Error("outbound " + next + ": " + o.type + " has no members");
      next = o.members.front();
      continue;
    }
    r.tag = next;
    if (o.type == "direct") {
      r.kind = Route::Kind::direct;
    } else if (o.type == "socks") {
      r.kind = Route::Kind::socks;
      r.server = o.server;
    } else {
      r.kind = Route::Kind::refused;
      r.refusal = "outbound " + next + " of type \"" + o.type + "\" cannot carry connections here";
    }
    return r;
  }
}

std::string final_tag(const json& document, const OutboundTable& outbounds) {
  auto route = document.find("route");
  if (route != document.end() && route->is_object()) {
    auto tag = route->value("final", "");
    if (!tag.empty()) return tag;
  }
  return outbounds.first_tag();
}

}  // namespace kestrava::engine
