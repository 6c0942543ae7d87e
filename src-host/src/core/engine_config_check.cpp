#include "core/engine_config_check.h"

#include <vector>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace kestrava {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A key as the engine's JSON reader (Go's) matches it: letters without case, and the two
// non-ASCII letters that fold to ASCII ones (U+017F LONG S, U+212A KELVIN SIGN).
std::string folded(const std::string& key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out += 's';
      ++i;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out += 'k';
      i += 2;
    } else {
      const char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// Every member of `object` that the engine would read as `name`: a document may spell a
// key in another case, or twice, and each spelling is checked.
std::vector<const json*> members(const json& object, const std::string& name) {
  std::vector<const json*> found;
  if (!object.is_object()) return found;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (folded(it.key()) == name) found.push_back(&it.value());
  }
  return found;
}

Status refused(const std::string& field, const std::string& why) {
  return Status::Error("the configuration was refused: " + field + " " + why);
}

std::string shown(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool loopback_ip(const std::string& text) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(text, ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.is_loopback();
}

// "host:port", "[v6]:port": true when the host is a loopback address or "localhost". An
// empty host listens on every interface.
bool loopback_host_port(const std::string& text) {
  std::string host;
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find(']');
    if (end == std::string::npos) return false;
    host = text.substr(1, end - 1);
  } else {
    const auto colon = text.rfind(':');
    host = colon == std::string::npos ? text : text.substr(0, colon);
  }
  return folded(host) == "localhost" || loopback_ip(host);
}

Status check_listener(const std::string& field, const json& value, bool with_port) {
  if (value.is_string() && (with_port ? loopback_host_port(value.get<std::string>())
                                      : loopback_ip(value.get<std::string>()))) {
    return Status::OK();
  }
  return refused(field, "must be a loopback address (127.0.0.1 or ::1), not " + shown(value));
}

// A path the engine writes: relative ones are taken from its working directory, the data
// folder, and must stay inside it; absolute ones must lie inside it.
Status check_path(const std::string& field, const json& value, const fs::path& data_dir) {
  if (!value.is_string() || value.get<std::string>().empty()) return Status::OK();
  const fs::path path = platform::path_from_utf8(value.get<std::string>());
  fs::path resolved;
  if (path.is_absolute()) {
    resolved = path;
  } else if (path.has_root_name() || path.has_root_directory()) {
    // "C:file" or "\file" on Windows: relative to another drive or to the drive's root.
    return refused(field, "must be inside the data folder, not " + shown(value));
  } else {
    resolved = data_dir / path;
  }
  const fs::path inside =
      resolved.lexically_normal().lexically_relative(data_dir.lexically_normal());
  if (inside.empty() || *inside.begin() == "..") {
    return refused(field, "must be inside the data folder, not " + shown(value));
  }
  return Status::OK();
}

// Runs `check` on every spelling of `object`.`name`, with the field's name for its text.
template <typename Check>
Status each(const json& object, const std::string& parent, const std::string& name, Check check) {
  for (const json* value : members(object, name)) {
    if (Status s = check(parent + name, *value); !s.ok()) return s;
  }
  return Status::OK();
}

Status check_inbounds(const json& document) {
  for (const json* inbounds : members(document, "inbounds")) {
    if (!inbounds->is_array()) continue;
    for (std::size_t i = 0; i < inbounds->size(); ++i) {
      const json& inbound = (*inbounds)[i];
      const std::string field = "inbounds[" + std::to_string(i) + "].listen";
      bool is_tun = false;
      for (const json* type : members(inbound, "type")) is_tun = is_tun || *type == "tun";
      // A tun inbound has no listener; every other kind listens, on all interfaces when
      // it names no address.
      if (is_tun || !inbound.is_object()) continue;
      const std::vector<const json*> listen = members(inbound, "listen");
      if (listen.empty()) return refused(field, "must be a loopback address (127.0.0.1 or ::1)");
      for (const json* value : listen) {
        if (Status s = check_listener(field, *value, false); !s.ok()) return s;
      }
    }
  }
  return Status::OK();
}

}  // namespace

Status check_engine_config(const std::string& config_json, const fs::path& data_dir) {
  const json document = json::parse(config_json, nullptr, /*allow_exceptions=*/false,
                                    /*ignore_comments=*/true);
  if (!document.is_object()) {
    return Status::Error("the configuration was refused: it is not a JSON object");
  }
  if (Status s = check_inbounds(document); !s.ok()) return s;
  auto listener = [](bool with_port) {
    return [with_port](const std::string& field, const json& value) {
      return check_listener(field, value, with_port);
    };
  };
  auto path = [&data_dir](const std::string& field, const json& value) {
    return check_path(field, value, data_dir);
  };
  for (const json* log : members(document, "log")) {
    if (Status s = each(*log, "log.", "output", path); !s.ok()) return s;
  }
  for (const json* experimental : members(document, "experimental")) {
    for (const json* cache : members(*experimental, "cache_file")) {
      if (Status s = each(*cache, "experimental.cache_file.", "path", path); !s.ok()) return s;
    }
    for (const json* v2ray : members(*experimental, "v2ray_api")) {
      if (Status s = each(*v2ray, "experimental.v2ray_api.", "listen", listener(true)); !s.ok()) {
        return s;
      }
    }
    for (const json* clash : members(*experimental, "clash_api")) {
      const std::string parent = "experimental.clash_api.";
      if (Status s = each(*clash, parent, "external_controller", listener(true)); !s.ok()) return s;
      if (Status s = each(*clash, parent, "external_ui", path); !s.ok()) return s;
      if (Status s = each(*clash, parent, "external_ui_download_url",
                          [](const std::string& field, const json& value) {
                            if (value.is_null() || value == "") return Status::OK();
                            return refused(field, "is not allowed: the engine downloads nothing");
                          });
          !s.ok()) {
        return s;
      }
    }
  }
  return Status::OK();
}

}  // namespace kestrava
