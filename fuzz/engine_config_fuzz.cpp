// The engine stand-in's configuration document: read and checked, or refused with a reason.
// An accepted one names a listener (its inbound's, or else its controller's) and a route that
// can be followed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto config = kestrava::engine::parse_engine_config(text, "fuzz.json");
  if (!config.ok()) {
    if (config.message().empty()) std::abort();
    return 0;
  }
  using Kind = kestrava::engine::Route::Kind;
  const auto& route = config->route;
  // something listens: the mixed inbound, or else the controller alone
  const bool listens = config->listen
                           ? !config->listen->host.empty()
                           : config->controller && !config->controller->listen.host.empty();
  const bool sound =
      listens &&
      (route.kind != Kind::socks || (!route.server.host.empty() && route.server.port != 0)) &&
      (route.kind != Kind::refused || !route.refusal.empty());
  if (!sound) {
    std::fprintf(stderr, "engine_config: accepted a configuration it cannot serve\n");
    std::abort();
  }
  return 0;
}
