#include "engine_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kestrava::engine {
namespace {

using nlohmann::json;

Result<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("read config " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<proxy::HostPort> mixed_listen(const json& document) {
  for (const auto& inbound : document.value("inbounds", json::array())) {
    if (!inbound.is_object() || inbound.value("type", "") != "mixed") continue;
    auto listen = inbound.value("listen", "");
    auto port = port_member(inbound, "listen_port");
    if (listen.empty() || !port) {
      return Status::Error("inbound mixed: listen and listen_port are required");
    }
    return proxy::HostPort{listen, *port};
  }
  return Status::Error("no inbound of type \"mixed\"");
}

Result<EngineConfig> from_document(const json& document) {
  if (!document.is_object()) return Status::Error("configuration is not a JSON object");
  Result<proxy::HostPort> listen = mixed_listen(document);
  if (!listen.ok()) return listen.status();
  Result<Route> route = resolve_route(document);
  if (!route.ok()) return route.status();
  return EngineConfig{*listen, *route};
}

}  // namespace

Result<EngineConfig> load_engine_config(const std::string& path) {
  Result<std::string> text = read_file(path);
  if (!text.ok()) return text.status();
  return parse_engine_config(*text, path);
}

Result<EngineConfig> parse_engine_config(const std::string& text, const std::string& source) {
  // The JSON library reports a document it cannot read, or a field of the wrong type, by
  // throwing.
  try {
    Result<EngineConfig> config = from_document(json::parse(text));
    if (!config.ok()) return config.status().prefixed("configuration " + source);
    return config;
  } catch (const json::exception& e) {
    return Status::Error("decode config " + source + ": " + e.what());
  }
}

}  // namespace kestrava::engine
