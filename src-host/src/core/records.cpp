#include "core/records.h"

#include "platform/system_proxy.h"

namespace kestrava {

namespace {

Status invalid_args(const std::string& key, const std::string& command,
                    const std::string& detail) {
  return Status::Error("invalid args `" + key + "` for command `" + command + "`: " + detail);
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<SingboxStartReq> decode_start_req(const nlohmann::json& args) {
  const nlohmann::json* req = member(args, "req");
  if (req == nullptr) return invalid_args("req", "start_singbox", "missing required key `req`");
  const nlohmann::json* text = member(*req, "config_json");
  if (text == nullptr || !text->is_string()) {
    return invalid_args("req", "start_singbox",
                        "expected an object with a text member `config_json`");
  }
  return SingboxStartReq{text->get<std::string>()};
}

Result<bool> decode_enable(const nlohmann::json& args) {
  const nlohmann::json* enable = member(args, "enable");
  if (enable == nullptr) {
    return invalid_args("enable", "set_system_proxy", "missing required key `enable`");
  }
  if (!enable->is_boolean()) return invalid_args("enable", "set_system_proxy", "expected a boolean");
  return enable->get<bool>();
}

std::string unknown_command_text(const std::string& command) {
  return "command " + command + " not found";
}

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

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace kestrava
