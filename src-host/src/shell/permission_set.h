// The page permission set: which of the window shell's own operations the page may call,
// from which window and which content.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "shell/backend.h"

namespace kestrava::shell {

struct PermissionSet {
  std::string identifier;
  std::set<std::string> windows;  // window labels the grants hold for
  bool local_only = true;         // only documents of the host's own origin
  std::set<std::string> granted;  // "<facility>:<operation>"
};

struct ParsedPermissions {
  std::optional<PermissionSet> set;
  std::string error;
};

// Reads the compiled-in JSON form.
ParsedPermissions parse_permission_set(const std::string& json_text);

// Empty when `caller` may run `operation`; otherwise the refusal text.
std::optional<std::string> refusal(const PermissionSet& set, const std::string& host_origin,
                                   const Caller& caller, const std::string& operation);

// Empty when `caller` may reach the host's own commands; otherwise the refusal text.
// The commands need no grant, but the bridge serves only the host's own page.
std::optional<std::string> command_refusal(const PermissionSet& set,
                                           const std::string& host_origin, const Caller& caller,
                                           const std::string& command);

}  // namespace kestrava::shell
