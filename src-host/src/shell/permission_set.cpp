#include "shell/permission_set.h"

#include <nlohmann/json.hpp>

namespace kestrava::shell {
namespace {

std::set<std::string> string_set(const nlohmann::json& list) {
  std::set<std::string> out;
  for (const auto& item : list) out.insert(item.get<std::string>());
  return out;
}

std::optional<std::string> caller_refusal(const PermissionSet& set,
                                          const std::string& host_origin,
                                          const Caller& caller, const std::string& what) {
  if (!set.windows.contains(caller.window_label))
    return what + " is not allowed in window \"" + caller.window_label + "\"";
  if (set.local_only && caller.origin != host_origin)
    return what + " is not allowed from origin " + caller.origin;
  return std::nullopt;
}

}  // namespace

ParsedPermissions parse_permission_set(const std::string& json_text) {
  try {
    const auto doc = nlohmann::json::parse(json_text);
    PermissionSet set;
    set.identifier = doc.at("identifier").get<std::string>();
    set.windows = string_set(doc.at("windows"));
    set.local_only = doc.at("content").get<std::string>() == "local";
    set.granted = string_set(doc.at("permissions"));
    for (const auto& denied : string_set(doc.value("denials", nlohmann::json::array())))
      set.granted.erase(denied);
    return {std::move(set), {}};
  } catch (const nlohmann::json::exception& e) {
    return {std::nullopt, std::string("invalid permission set: ") + e.what()};
  }
}

std::optional<std::string> refusal(const PermissionSet& set, const std::string& host_origin,
                                   const Caller& caller, const std::string& operation) {
  const std::string what = "operation " + operation;
  if (auto refused = caller_refusal(set, host_origin, caller, what)) return refused;
  if (!set.granted.contains(operation)) return what + " is not allowed";
  return std::nullopt;
}

std::optional<std::string> command_refusal(const PermissionSet& set,
                                           const std::string& host_origin, const Caller& caller,
                                           const std::string& command) {
  return caller_refusal(set, host_origin, caller, "command " + command);
}

}  // namespace kestrava::shell
