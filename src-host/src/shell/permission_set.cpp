#include "shell/permission_set.h"

#include <nlohmann/json.hpp>

namespace kestrava::shell {
namespace {

std::set<std::string> string_set(const nlohmann::json& list) {
  std::set<std::string> out;
  for (const auto& item : list) out.insert(item.get<std::string>());
  return out;
}

Status check_caller(const PermissionSet& set, const std::string& host_origin, const Caller& caller,
                    const std::string& what) {
  if (!set.windows.contains(caller.window_label))
    return Status::Error(what + " is not allowed in window \"" + caller.window_label + "\"");
  if (set.local_only && caller.origin != host_origin)
    return Status::Error(what + " is not allowed from origin " + caller.origin);
  return Status::OK();
}

}  // namespace

Result<PermissionSet> parse_permission_set(const std::string& json_text) {
  try {
    const auto doc = nlohmann::json::parse(json_text);
    PermissionSet set;
    set.windows = string_set(doc.at("windows"));
    set.local_only = doc.at("content").get<std::string>() == "local";
    set.granted = string_set(doc.at("permissions"));
    for (const auto& group : doc.value("reserved", nlohmann::json::array())) {
      const auto reason = group.at("reason").get<std::string>();
      if (reason.empty())
        return Status::Error("invalid permission set: a reservation without a reason");
      for (const auto& operation : string_set(group.at("operations"))) {
        if (set.granted.contains(operation) || set.reserved.contains(operation))
          return Status::Error("invalid permission set: " + operation + " is named twice");
        set.reserved.emplace(operation, reason);
      }
    }
    for (const auto& [operation, reason] : set.reserved) set.granted.insert(operation);
    for (const auto& denied : string_set(doc.value("denials", nlohmann::json::array()))) {
      set.granted.erase(denied);
      set.reserved.erase(denied);
    }
    return set;
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(std::string("invalid permission set: ") + e.what());
  }
}

Status check_operation(const PermissionSet& set, const std::string& host_origin,
                       const Caller& caller, const std::string& operation) {
  const std::string what = "operation " + operation;
  if (Status s = check_caller(set, host_origin, caller, what); !s.ok()) return s;
  if (!set.granted.contains(operation)) return Status::Error(what + " is not allowed");
  return Status::OK();
}

Status check_command(const PermissionSet& set, const std::string& host_origin, const Caller& caller,
                     const std::string& command) {
  return check_caller(set, host_origin, caller, "command " + command);
}

}  // namespace kestrava::shell
