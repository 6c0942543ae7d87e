// What the host lets an engine configuration ask of this machine. The document comes from
// the control plane, or from anyone on the way to it, and the engine does what it says; so
// before a configuration is written or run the host refuses one that would open a listener
// to the network, join a network of its own, serve files, run a program, make the engine
// download anything, switch the system proxy behind the host's back, or make it write
// outside the engine's own folder. Everything else in the document is the engine's business.
//
// The document is read once, and the tree that was checked is what the engine gets
// (engine_config_text): whatever the engine's reader would read differently from this one
// (comments, a key given twice, the order of keys) is gone from the text it reads.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava {

// The document of `config_json` once it passes the check, or the refusal, a text that names
// the offending field. Refused:
// - anything but a JSON object (comments allowed, as the engine allows them), or one nested
//   deeper than any configuration is;
// - a key that is not spelled exactly as the engine spells its fields, where the engine
//   reads keys as field names (everywhere but in maps such as "headers"): the engine's reader
//   matches keys without regard to letter case, and folds some non-ASCII letters (U+0130,
//   U+0131, U+017F, U+212A) to ASCII ones, so any other spelling could be a second field the
//   check did not look at;
// - a top-level section the host does not know (a newer engine may add ones that listen);
// - an inbound other than "tun" that does not listen on a loopback address (127.0.0.0/8,
//   ::1), one that sets the system proxy itself (set_system_proxy), asks for certificates
//   (tls.acme) or serves files (a "file" masquerade);
// - an endpoint other than a WireGuard one without a listen port (a Tailscale endpoint joins
//   a tailnet and writes its state), any service, the tor outbound (it runs a program), and
//   experimental.debug.listen (a profiling server);
// - experimental.clash_api.external_controller or experimental.v2ray_api.listen naming a
//   host other than a loopback one, or experimental.clash_api.external_ui_download_url;
// - log.output, experimental.cache_file.path or experimental.clash_api.external_ui outside
//   `engine_dir`, the folder the engine runs in (relative paths are taken from it), and an
//   external_ui that names environment variables (the engine expands "$VAR") or that folder
//   itself.
Result<nlohmann::json> check_engine_config(const std::string& config_json,
                                           const std::filesystem::path& engine_dir);

// The text the engine reads for a checked document.
std::string engine_config_text(const nlohmann::json& document);

}  // namespace kestrava
