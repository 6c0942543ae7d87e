#include "records.h"

#include <nlohmann/json.hpp>

#include "platform/system_proxy.h"

namespace kestrava {

std::string to_json(const StatusReply& reply) {
  nlohmann::ordered_json out;
  out["running"] = reply.running;
  out["proxy_enabled"] = reply.proxy_enabled;
  const nlohmann::ordered_json address =
      reply.running ? nlohmann::ordered_json(platform::kLocalListener) : nlohmann::ordered_json();
  out["local_socks"] = address;
  out["local_http"] = address;
  return out.dump();
}

std::string error_to_json(const std::string& text) {
  // System messages in a non-UTF-8 locale must not turn an error into an exception.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrava
