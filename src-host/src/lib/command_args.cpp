#include "command_args.h"

namespace kestrava {

namespace {

std::string invalid_args_text(const std::string& key, const std::string& command,
                              const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

std::string unknown_command_text(const std::string& command) {
  return "command " + command + " not found";
}

std::variant<SingboxStartReq, std::string> decode_start_req(const nlohmann::json& args) {
  const nlohmann::json* req = member(args, "req");
  if (req == nullptr) return invalid_args_text("req", "start_singbox", "missing required key `req`");
  const nlohmann::json* text = member(*req, "config_json");
  if (text == nullptr || !text->is_string()) {
    return invalid_args_text("req", "start_singbox",
                             "expected an object with a text member `config_json`");
  }
  return SingboxStartReq{text->get<std::string>()};
}

std::variant<bool, std::string> decode_enable(const nlohmann::json& args) {
  const nlohmann::json* enable = member(args, "enable");
  if (enable == nullptr) {
    return invalid_args_text("enable", "set_system_proxy", "missing required key `enable`");
  }
  if (!enable->is_boolean()) return invalid_args_text("enable", "set_system_proxy", "expected a boolean");
  return enable->get<bool>();
}

}  // namespace kestrava
