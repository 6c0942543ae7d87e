// The page permission set: which of the window shell's own operations the page may call,
// from which window and which content.
#pragma once

#include <map>
#include <set>
#include <string>

#include "base/status.h"
#include "shell/backend.h"

namespace kestrava::shell {

struct PermissionSet {
  std::set<std::string> windows;  // window labels the grants hold for
  bool local_only = true;         // only documents of the host's own origin
  std::set<std::string> granted;  // "<facility>:<operation>"
  // The granted operations that the shell does not offer, each with the reason; a call
  // of one passes the check and is refused as not available.
  std::map<std::string, std::string> reserved;
};

// Reads the compiled-in JSON form: "permissions" lists the operations the shell offers,
// "reserved" groups of further operations with their reason, "denials" what neither grants.
// An operation both offered and reserved, or reserved without a reason, is a fault.
Result<PermissionSet> parse_permission_set(const std::string& json_text);

// OK when `caller` may run `operation`; otherwise the refusal.
Status check_operation(const PermissionSet& set, const std::string& host_origin,
                       const Caller& caller, const std::string& operation);

// OK when `caller` may reach the host's own commands; otherwise the refusal. The commands
// need no grant, but the bridge serves only the host's own page.
Status check_command(const PermissionSet& set, const std::string& host_origin, const Caller& caller,
                     const std::string& command);

}  // namespace kestrava::shell
