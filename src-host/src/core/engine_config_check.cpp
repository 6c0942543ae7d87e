#include "core/engine_config_check.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <asio/ip/address.hpp>

#include "platform/paths.h"

namespace kestrava {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The sections of the engine's document. A section the host does not know may be one a newer
// engine added, and may listen or write: it is refused, not passed on unchecked.
constexpr std::array<std::string_view, 11> kSections = {
    "$schema",  "log",       "dns",   "ntp",      "certificate", "endpoints",
    "inbounds", "outbounds", "route", "services", "experimental"};

// Fields whose values are maps: their keys are the document's own data (header names,
// domains, interface names, tags), which the engine does not match against its fields.
constexpr std::array<std::string_view, 9> kMapFields = {"headers",
                                                        "extra_headers",
                                                        "predefined",
                                                        "interface_address",
                                                        "network_interface_address",
                                                        "handshake_for_server_name",
                                                        "fallback_for_alpn",
                                                        "servers",
                                                        "torrc"};

// The one field the engine spells with a capital letter (VMess's).
constexpr std::string_view kMixedCaseField = "alterId";

// Far deeper than any configuration: a document nested beyond it is refused rather than
// walked.
constexpr int kMaxDepth = 64;

Status refused(const std::string& field, const std::string& why) {
  return Status::Error("the configuration was refused: " + field + " " + why);
}

std::string shown(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The ASCII name the engine's reader would take `key` for, matching without regard to case:
// ASCII letters lowered, and the non-ASCII letters that fold to ASCII ones (U+0130 and U+0131
// to "i", U+017F to "s", U+212A to "k") replaced. Empty when another non-ASCII character is
// left (then the key names no field at all).
std::string ascii_fold(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size();) {
    const auto at = [&](std::string_view bytes) { return key.substr(i, bytes.size()) == bytes; };
    if (at("\xC4\xB0") || at("\xC4\xB1")) {
      out += 'i';
      i += 2;
    } else if (at("\xC5\xBF")) {
      out += 's';
      i += 2;
    } else if (at("\xE2\x84\xAA")) {
      out += 'k';
      i += 3;
    } else if (static_cast<unsigned char>(key[i]) >= 0x80) {
      return {};
    } else {
      const char c = key[i++];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// A key where the engine reads field names must be spelled as the engine spells the field:
// its own fields are lower-case ASCII, but for one.
Status check_spelling(const std::string& field, const std::string& key) {
  const std::string folded = ascii_fold(key);
  const bool exact = key == kMixedCaseField || (folded == key && folded != "alterid");
  if (exact) return Status::OK();
  std::string why = "is not spelled as the engine spells its fields";
  if (!folded.empty()) {
    why += " (the engine would read it as \"" +
           (folded == "alterid" ? std::string(kMixedCaseField) : folded) + "\")";
  }
  return refused(field, why);
}

std::string member_field(const std::string& parent, const std::string& key) {
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  });
  // Any other key is shown quoted, with its non-ASCII characters escaped: a look-alike
  // letter must be visible as one.
  const std::string name =
      plain && !key.empty() ? key : json(key).dump(-1, ' ', true, json::error_handler_t::replace);
  return parent.empty() ? name : parent + "." + name;
}

// Every key of `value` where the engine reads field names, checked by check_spelling.
// `in_map` is true for the value of a map field, whose own keys are data.
Status check_keys(const json& value, const std::string& field, bool in_map, int depth) {
  if (depth > kMaxDepth) return refused(field, "is nested too deeply");
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      const std::string element = field + "[" + std::to_string(i) + "]";
      if (Status s = check_keys(value[i], element, false, depth + 1); !s.ok()) return s;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string child = member_field(field, it.key());
      if (!in_map) {
        if (Status s = check_spelling(child, it.key()); !s.ok()) return s;
      }
      const bool map =
          !in_map && std::find(kMapFields.begin(), kMapFields.end(), it.key()) != kMapFields.end();
      if (Status s = check_keys(it.value(), child, map && it.value().is_object(), depth + 1);
          !s.ok()) {
        return s;
      }
    }
  }
  return Status::OK();
}

// The member `name` of `object`, or null. Keys are spelled exactly once the spelling check
// has passed, so an exact lookup finds everything the engine would read as `name`.
const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Each element of the array `name` of `object`, with its index.
template <typename Check>
Status each_element(const json& object, const char* name, Check check) {
  const json* list = member(object, name);
  if (!list || !list->is_array()) return Status::OK();
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string field = std::string(name) + "[" + std::to_string(i) + "]";
    if (Status s = check((*list)[i], field); !s.ok()) return s;
  }
  return Status::OK();
}

bool has_type(const json& item, std::string_view type) {
  const json* value = member(item, "type");
  return value && value->is_string() && value->get<std::string>() == type;
}

// A boolean the engine would take as set.
bool set(const json* value) { return value && *value != false && *value != 0 && *value != ""; }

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
  return ascii_fold(host) == "localhost" || loopback_ip(host);
}

Status check_listener(const std::string& field, const json* value, bool with_port) {
  if (value && value->is_string() &&
      (with_port ? loopback_host_port(value->get<std::string>())
                 : loopback_ip(value->get<std::string>()))) {
    return Status::OK();
  }
  return refused(field, "must be a loopback address (127.0.0.1 or ::1)" +
                            (value ? ", not " + shown(*value) : std::string()));
}

// A path the engine writes or serves: relative ones are taken from its working folder and
// must stay inside it; absolute ones must lie inside it. The folder itself is not a file the
// engine may write, nor one it may serve.
Status check_path(const std::string& field, const json* value, const fs::path& engine_dir) {
  if (!value || !value->is_string() || value->get<std::string>().empty()) return Status::OK();
  const fs::path path = platform::path_from_utf8(value->get<std::string>());
  const Status outside = refused(field, "must be inside the engine's folder, not " + shown(*value));
  fs::path resolved;
  if (path.is_absolute()) {
    resolved = path;
  } else if (path.has_root_name() || path.has_root_directory()) {
    // "C:file" or "\file" on Windows: relative to another drive or to the drive's root.
    return outside;
  } else {
    resolved = engine_dir / path;
  }
  const fs::path inside =
      resolved.lexically_normal().lexically_relative(engine_dir.lexically_normal());
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return outside;
  return Status::OK();
}

Status check_inbound(const json& inbound, const std::string& field) {
  if (!inbound.is_object()) return Status::OK();
  // A tun inbound has no listener; every other kind listens, on all interfaces when it names
  // no address.
  if (!has_type(inbound, "tun")) {
    if (Status s = check_listener(field + ".listen", member(inbound, "listen"), false); !s.ok()) {
      return s;
    }
  }
  if (set(member(inbound, "set_system_proxy"))) {
    return refused(field + ".set_system_proxy",
                   "is not allowed: only the program switches the system proxy");
  }
  if (const json* tls = member(inbound, "tls"); tls && member(*tls, "acme")) {
    return refused(field + ".tls.acme",
                   "is not allowed: the engine asks for no certificates (it would listen for "
                   "the challenge and write outside its folder)");
  }
  if (const json* masquerade = member(inbound, "masquerade")) {
    // A URL of the form "file:///folder", or {"type": "file"}: the folder served to anyone
    // who connects. The engine reads the string's scheme without regard to case.
    const bool serves_files =
        masquerade->is_string()
            ? !(ascii_fold(masquerade->get<std::string>()).starts_with("http://") ||
                ascii_fold(masquerade->get<std::string>()).starts_with("https://"))
            : !has_type(*masquerade, "proxy") && !has_type(*masquerade, "string");
    if (serves_files) {
      return refused(field + ".masquerade", "is not allowed: the engine serves no files");
    }
  }
  return Status::OK();
}

Status check_endpoint(const json& endpoint, const std::string& field) {
  if (has_type(endpoint, "wireguard")) {
    if (set(member(endpoint, "listen_port"))) {
      return refused(field + ".listen_port", "is not allowed: it would listen on every interface");
    }
    return Status::OK();
  }
  return refused(field,
                 "is not allowed: only a WireGuard endpoint without a listen port is "
                 "(a Tailscale endpoint joins a network and writes its state)");
}

Status check_outbound(const json& outbound, const std::string& field) {
  if (has_type(outbound, "tor")) {
    return refused(field, "is not allowed: the tor outbound runs a program of its own");
  }
  return Status::OK();
}

Status check_experimental(const json& experimental, const fs::path& engine_dir) {
  const std::string parent = "experimental.";
  if (const json* cache = member(experimental, "cache_file")) {
    if (Status s = check_path(parent + "cache_file.path", member(*cache, "path"), engine_dir);
        !s.ok()) {
      return s;
    }
  }
  if (const json* debug = member(experimental, "debug")) {
    if (set(member(*debug, "listen"))) {
      return refused(parent + "debug.listen", "is not allowed: it opens a profiling server");
    }
  }
  if (const json* v2ray = member(experimental, "v2ray_api")) {
    if (const json* listen = member(*v2ray, "listen")) {
      if (Status s = check_listener(parent + "v2ray_api.listen", listen, true); !s.ok()) return s;
    }
  }
  if (const json* clash = member(experimental, "clash_api")) {
    const std::string clash_field = parent + "clash_api.";
    if (const json* controller = member(*clash, "external_controller")) {
      if (Status s = check_listener(clash_field + "external_controller", controller, true);
          !s.ok()) {
        return s;
      }
    }
    if (const json* ui = member(*clash, "external_ui")) {
      if (ui->is_string() && ui->get<std::string>().find('$') != std::string::npos) {
        return refused(clash_field + "external_ui",
                       "must not name environment variables, not " + shown(*ui));
      }
      if (Status s = check_path(clash_field + "external_ui", ui, engine_dir); !s.ok()) return s;
    }
    if (const json* download = member(*clash, "external_ui_download_url"); set(download)) {
      return refused(clash_field + "external_ui_download_url",
                     "is not allowed: the engine downloads nothing");
    }
  }
  return Status::OK();
}

}  // namespace

Result<json> check_engine_config(const std::string& config_json, const fs::path& engine_dir) {
  json document = json::parse(config_json, nullptr, /*allow_exceptions=*/false,
                              /*ignore_comments=*/true);
  if (!document.is_object()) {
    return Status::Error("the configuration was refused: it is not a JSON object");
  }
  if (Status s = check_keys(document, "", false, 0); !s.ok()) return s;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (std::find(kSections.begin(), kSections.end(), it.key()) == kSections.end()) {
      return refused(member_field("", it.key()), "is not a section the program knows");
    }
  }
  if (Status s = each_element(document, "inbounds", check_inbound); !s.ok()) return s;
  if (Status s = each_element(document, "endpoints", check_endpoint); !s.ok()) return s;
  if (Status s = each_element(document, "outbounds", check_outbound); !s.ok()) return s;
  if (Status s = each_element(document, "services",
                              [](const json&, const std::string& field) {
                                return refused(field,
                                               "is not allowed: a service listens or writes "
                                               "outside the engine's folder");
                              });
      !s.ok()) {
    return s;
  }
  if (const json* log = member(document, "log")) {
    if (Status s = check_path("log.output", member(*log, "output"), engine_dir); !s.ok()) return s;
  }
  if (const json* experimental = member(document, "experimental")) {
    if (Status s = check_experimental(*experimental, engine_dir); !s.ok()) return s;
  }
  return document;
}

std::string engine_config_text(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kestrava
