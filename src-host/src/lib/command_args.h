// Decoding of the commands' arguments by key, and the generic refusals of the bridge.
#pragma once

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "records.h"

namespace kestrava {

// "command <name> not found"
std::string unknown_command_text(const std::string& command);

// `req` of start_singbox: an object with a text member `config_json`; other members ignored.
std::variant<SingboxStartReq, std::string> decode_start_req(const nlohmann::json& args);

// `enable` of set_system_proxy: a JSON boolean, nothing else converted.
std::variant<bool, std::string> decode_enable(const nlohmann::json& args);

}  // namespace kestrava
