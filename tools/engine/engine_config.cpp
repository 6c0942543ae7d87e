/*
 * Turns a configuration document into an EngineConfig. Loading by path reads the file and hands
 * its text to the parser, which walks the JSON in a fixed order: mixed inbound, outbounds, final
 * route, controller. The first failure ends the walk and comes back as a Status. The readers check
 * little about field types themselves and rely on the JSON library's exceptions, which
 * parse_engine_config catches, so they must be called beneath it.
 */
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

Status read_mixed_inbound(const json& document, EngineConfig& config) {
  // Entries of other types are skipped and the first mixed one decides: once it is read, or found
  // incomplete, later ones are not looked at. Finding none is no error here; from_document judges
  // that once it knows about the controller.
  for (const auto& inbound : document.value("inbounds", json::array())) {
    if (!inbound.is_object() || inbound.value("type", "") != "mixed") continue;
    auto listen = inbound.value("listen", "");
    auto port = port_member(inbound, "listen_port");
    if (listen.empty() || !port) {
      return Status::Error("inbound mixed: listen and listen_port are required");
    }
    config.listen = proxy::HostPort{listen, *port};
    config.inbound_tag = inbound.value("tag", "");
    return Status::OK();
  }
  return Status::OK();
}

// sing-box takes "host:port"; the host always gives a loopback address.
Result<std::optional<ControllerConfig>> read_controller(const json& document) {
  auto experimental = document.find("experimental");
  // A missing or non-object section means no controller, which is a success holding an empty
  // optional. Only an address that is present but malformed is an error.
  if (experimental == document.end() || !experimental->is_object())
    return std::optional<ControllerConfig>();
  auto api = experimental->find("clash_api");
  if (api == experimental->end() || !api->is_object()) return std::optional<ControllerConfig>();
  auto address = api->value("external_controller", "");
  if (address.empty()) return std::optional<ControllerConfig>();
  auto listen = proxy::parse_host_port(address);
  if (!listen) return Status::Error("clash_api: bad external_controller " + address);
  return std::optional<ControllerConfig>(ControllerConfig{*listen, api->value("secret", "")});
}

Result<EngineConfig> from_document(const json& document) {
  if (!document.is_object()) return Status::Error("configuration is not a JSON object");
  EngineConfig config;
  if (Status s = read_mixed_inbound(document, config); !s.ok()) return s;
  Result<OutboundTable> outbounds = OutboundTable::read(document);
  if (!outbounds.ok()) return outbounds.status();
  // The route is resolved while `outbounds` still holds the table; the table is moved into shared
  // ownership just below and must not be used through this variable afterwards.
  Result<Route> route = outbounds->route(final_tag(document, *outbounds));
  if (!route.ok()) return route.status();
  config.route = std::move(*route);
  config.outbounds = std::make_shared<const OutboundTable>(std::move(*outbounds));
  Result<std::optional<ControllerConfig>> controller = read_controller(document);
  if (!controller.ok()) return controller.status();
  config.controller = std::move(*controller);
  // Either listener is enough alone, so this check has to wait until both sections have been read.
  if (!config.listen && !config.controller) {
    return Status::Error("no inbound of type \"mixed\" and no controller: nothing to serve");
  }
  return config;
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
    // The reasons from the readers do not name the document, so its source is added once, here.
    if (!config.ok()) return config.status().prefixed("configuration " + source);
    return config;
  } catch (const json::exception& e) {
    return Status::Error("decode config " + source + ": " + e.what());
  }
}

}  // namespace kestrava::engine
