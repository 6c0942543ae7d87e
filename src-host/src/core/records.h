// The records that cross between page and host, decoded and encoded here and nowhere else.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava {

// Argument of start_singbox (key `req`): the whole engine configuration, written unchanged.
struct SingboxStartReq {
  std::string config_json;
};

// Reply of every command.
struct StatusReply {
  bool running = false;
  bool proxy_enabled = false;
};

// `req` of start_singbox: an object with a text member `config_json`; other members ignored.
Result<SingboxStartReq> decode_start_req(const nlohmann::json& args);

// `enable` of set_system_proxy: a JSON boolean, nothing else converted.
Result<bool> decode_enable(const nlohmann::json& args);

// "command <name> not found"
std::string unknown_command_text(const std::string& command);

// {"running":..,"proxy_enabled":..,"local_socks":..,"local_http":..}, compact; both
// addresses are the local listener while running and null otherwise.
std::string to_json(const StatusReply& reply);

// `text` as a JSON string. Bytes that are not UTF-8 (a system message in another locale)
// are replaced, so that an error never turns into an exception.
std::string json_string(const std::string& text);

}  // namespace kestrava
