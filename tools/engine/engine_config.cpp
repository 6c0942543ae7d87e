#include "engine_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kestrava::engine {
namespace {

using nlohmann::json;

std::optional<std::string> read_file(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "read config " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<proxy::HostPort> mixed_listen(const json& document, std::string& error) {
  for (const auto& inbound : document.value("inbounds", json::array())) {
    if (!inbound.is_object() || inbound.value("type", "") != "mixed") continue;
    auto listen = inbound.value("listen", "");
    auto port = inbound.value("listen_port", -1);
    if (listen.empty() || port < 0 || port > 65535) {
      error = "inbound mixed: listen and listen_port are required";
      return std::nullopt;
    }
    return proxy::HostPort{listen, static_cast<std::uint16_t>(port)};
  }
  error = "no inbound of type \"mixed\"";
  return std::nullopt;
}

std::optional<EngineConfig> from_document(const json& document, std::string& error) {
  if (!document.is_object()) {
    error = "configuration is not a JSON object";
    return std::nullopt;
  }
  auto listen = mixed_listen(document, error);
  if (!listen) return std::nullopt;
  auto route = resolve_route(document, error);
  if (!route) return std::nullopt;
  return EngineConfig{*listen, *route};
}

}  // namespace

std::optional<EngineConfig> load_engine_config(const std::string& path, std::string& error) {
  auto text = read_file(path, error);
  if (!text) return std::nullopt;
  try {
    auto config = from_document(json::parse(*text), error);
    if (!config) error = "configuration " + path + ": " + error;
    return config;
  } catch (const json::exception& e) {
    error = "decode config " + path + ": " + e.what();
    return std::nullopt;
  }
}

}  // namespace kestrava::engine
