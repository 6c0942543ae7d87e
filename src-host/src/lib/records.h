// The records that cross between page and host.
#pragma once

#include <string>
#include <variant>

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

// A command's outcome: the reply, or the error text.
using CommandResult = std::variant<StatusReply, std::string>;

// {"running":..,"proxy_enabled":..,"local_socks":..,"local_http":..}, compact; both
// addresses are the local listener while running and null otherwise.
std::string to_json(const StatusReply& reply);

// The error text as a JSON string.
std::string error_to_json(const std::string& text);

}  // namespace kestrava
