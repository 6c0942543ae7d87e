/*
 * Keeps the user's settings and the last session's record as JSON files in the data folder.
 * Reading is lenient: a member that is missing or of the wrong type counts as off, or as no node.
 */
#include "core/settings.h"

#include <nlohmann/json.hpp>

#include "base/data_folder.h"
#include "core/json_file.h"

namespace kestrava {

namespace {

bool flag(const nlohmann::json& document, const char* key) {
  if (!document.is_object()) return false;
  const auto it = document.find(key);
  return it != document.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

Settings read_settings(const std::filesystem::path& data) {
  const nlohmann::json document = read_json_file(data_folder::settings_file(data));
  return {flag(document, "start_at_login"), flag(document, "auto_connect")};
}

Status write_settings(const std::filesystem::path& data, const Settings& settings) {
  return write_json_file(
      data_folder::settings_file(data),
      {{"start_at_login", settings.start_at_login}, {"auto_connect", settings.auto_connect}});
}

Status write_last_session(const std::filesystem::path& data, const LastSession& session) {
  return write_json_file(data_folder::last_session_file(data),
                         {{"connected", session.connected}, {"node", session.node}});
}

std::optional<std::string> node_to_resume(const std::filesystem::path& data) {
  const nlohmann::json document = read_json_file(data_folder::last_session_file(data));
  // Past this check the document is known to be an object, since flag() answers false for anything
  // else.
  if (!flag(document, "connected")) return std::nullopt;
  const auto node = document.find("node");
  // The type is tested before get, which throws on a value that is not text. A record with
  // "connected" true and "node" "" gives nothing.
  if (node == document.end() || !node->is_string() || node->get<std::string>().empty())
    return std::nullopt;
  return node->get<std::string>();
}

}  // namespace kestrava
