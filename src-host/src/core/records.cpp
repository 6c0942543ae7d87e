#include "core/records.h"

#include "platform/system_proxy.h"

namespace kestrava {

namespace {

Status invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return Status::Error("invalid args `" + std::string(key) + "` for command `" +
                       std::string(command) + "`: " + std::string(detail));
}

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<SingboxStartReq> decode_start_req(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* req = member(args, "req");
  if (req == nullptr) return invalid_args("req", command, "missing required key `req`");
  const nlohmann::json* text = member(*req, "config_json");
  if (text == nullptr || !text->is_string()) {
    return invalid_args("req", command, "expected an object with a text member `config_json`");
  }
  return SingboxStartReq{text->get<std::string>()};
}

Result<bool> decode_enable(std::string_view command, const nlohmann::json& args) {
  const nlohmann::json* enable = member(args, "enable");
  if (enable == nullptr) return invalid_args("enable", command, "missing required key `enable`");
  if (!enable->is_boolean()) return invalid_args("enable", command, "expected a boolean");
  return enable->get<bool>();
}

std::string unknown_command_text(const std::string& command) {
  return "command " + command + " not found";
}

void to_json(Reply& out, const StatusReply& reply) {
  const Reply address = reply.running ? Reply(platform::kLocalListener) : Reply();
  out = Reply::object();
  out["running"] = reply.running;
  out["proxy_enabled"] = reply.proxy_enabled;
  out["local_socks"] = address;
  out["local_http"] = address;
  if (!reply.notice.empty()) out["notice"] = reply.notice;
  if (reply.restarting) out["restarting"] = true;
  if (!reply.reason.empty()) out["reason"] = reply.reason;
}

std::string engine_ended_event(const StatusReply& state) {
  Reply event = Reply::object();
  event["name"] = "engine-ended";
  event["state"] = state;
  return json_text(event);
}

std::string engine_restarting_event(int attempt, const std::string& reason) {
  Reply event = Reply::object();
  event["name"] = "engine-restarting";
  event["attempt"] = attempt;
  event["reason"] = reason;
  return json_text(event);
}

std::string engine_restarted_event(const StatusReply& state) {
  Reply event = Reply::object();
  event["name"] = "engine-restarted";
  event["state"] = state;
  return json_text(event);
}

std::string json_text(const Reply& value) {
  return value.dump(-1, ' ', false, Reply::error_handler_t::replace);
}

std::string json_string(const std::string& text) { return json_text(Reply(text)); }

}  // namespace kestrava
