// What the host lets an engine configuration ask of this machine. The document comes from
// the control plane, or from anyone on the way to it, and the engine does what it says; so
// before a configuration is written or run the host refuses one that would open a listener
// to the network, make the engine download anything, or make it write outside the
// program's data folder. Everything else in the document is the engine's business.
#pragma once

#include <filesystem>
#include <string>

#include "base/status.h"

namespace kestrava {

// Refuses `config_json` with a text that names the offending field, when:
// - it is not a JSON object (comments allowed, as the engine allows them);
// - an inbound other than "tun" does not listen on a loopback address (127.0.0.0/8, ::1);
// - experimental.clash_api.external_controller or experimental.v2ray_api.listen names a
//   host other than a loopback one;
// - experimental.clash_api.external_ui_download_url is given;
// - log.output, experimental.cache_file.path or experimental.clash_api.external_ui is an
//   absolute path outside `data_dir`, or a relative one that climbs out of it (the engine
//   runs in `data_dir`, so relative paths land there).
// Keys are compared as the engine's JSON reader compares them (letter case ignored), so a
// "Listen" is checked like a "listen".
Status check_engine_config(const std::string& config_json, const std::filesystem::path& data_dir);

}  // namespace kestrava
