// Routes each message from a page to the host's commands or to the shell's own
// operations, after checking who sent it, and settles the page's promise.
//
// A message is {"kind": "command" | "op", "name": <text>, "args": <object, optional>}.
// The envelope that settles it is {"ok": true, "value": <reply>} or
// {"ok": false, "error": <text>}; the page resolves with the value or rejects with the text.
#pragma once

#include <string>

#include "core/bridge.h"
#include "shell/backend.h"
#include "shell/operations.h"
#include "shell/permission_set.h"

namespace kestrava::shell {

std::string value_envelope(const std::string& value_json);
std::string error_envelope(const std::string& error_text);

class Router {
 public:
  Router(Backend& backend, const PermissionSet& permissions, const Operations& operations,
         CommandBridge& commands)
      : backend_(backend), permissions_(permissions), operations_(operations),
        commands_(commands) {}

  // Main thread. `settle` is called on the main thread, possibly later.
  void handle(const Caller& caller, const std::string& message_json, Settle settle);

 private:
  void run_command(const Caller& caller, const std::string& name, const nlohmann::json& args,
                   Settle settle);
  void run_operation(const Caller& caller, const std::string& name, const nlohmann::json& args,
                     const Settle& settle);

  Backend& backend_;
  const PermissionSet& permissions_;
  const Operations& operations_;
  CommandBridge& commands_;
};

}  // namespace kestrava::shell
