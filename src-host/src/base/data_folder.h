// The program's data folder and the files it keeps there, named here and nowhere else.
//
//   <root>/io.kestrava.desktop/    the data folder: <root> is the per-user local
//                                  application-data folder (platform::local_data_root)
//     config.json                  the running engine's configuration; it holds every node's
//                                  credentials, so it exists only while that engine runs
//     engine.json                  who the engine started last is (pid, start time, boot,
//                                  program), so that a later process can take it over
//     engine-output.log            what the engine the host started last wrote as its errors,
//                                  its last few KB: how it ended, in its own words
//     proxy-before.txt             the user's own proxy settings while the switch has them
//     proxy-before.damaged.txt     a record of them that could no longer be read, kept aside
//                                  for the user (the settings were switched off instead)
//     settings.json                the user's choices kept between runs: start at log-in,
//                                  connect at start
//     last-session.json            how the last run ended: connected or not, and through
//                                  which node, so that the next start can connect again
//     traffic.json                 the bytes carried: this connection's, today's and this
//                                  month's, kept across engine and program restarts
//     traffic.damaged.json         a record of them that could no longer be read, kept aside
//                                  (counting began again from nothing)
//     host.log, host.previous.log  the host's messages of this run and of the one before
//     proxy.lock                   held by the one process of this program that checks, reads,
//                                  puts back or removes the proxy record at a time
//     webview/                     the web view's storage (on Linux its cache lies under the
//                                  cache folder's <identifier>/webview instead)
//     engine/                      the engine's working folder: relative paths in its
//                                  configuration (a log, a cache) land here, and nothing of the
//                                  host's own lies within its reach
//       measure/                   private engines that measure the nodes while no engine
//                                  runs, each started in it with its own file:
//         run-<id>.json            that engine's configuration, there while it runs
#pragma once

#include <filesystem>
#include <string>

#include "base/product.h"

namespace kestrava::data_folder {

using Path = std::filesystem::path;

inline Path in(const Path& root) { return root / product::kIdentifier; }

inline Path config_file(const Path& data) { return data / "config.json"; }
inline Path engine_record_file(const Path& data) { return data / "engine.json"; }
inline Path engine_output_file(const Path& data) { return data / "engine-output.log"; }
inline Path proxy_record_file(const Path& data) { return data / "proxy-before.txt"; }
inline Path damaged_proxy_record_file(const Path& data) {
  return data / "proxy-before.damaged.txt";
}
inline Path settings_file(const Path& data) { return data / "settings.json"; }
inline Path last_session_file(const Path& data) { return data / "last-session.json"; }
inline Path traffic_file(const Path& data) { return data / "traffic.json"; }
inline Path damaged_traffic_file(const Path& data) { return data / "traffic.damaged.json"; }
inline Path log_file(const Path& data) { return data / "host.log"; }
inline Path previous_log_file(const Path& data) { return data / "host.previous.log"; }
inline Path proxy_lock_file(const Path& data) { return data / "proxy.lock"; }
inline Path web_view_dir(const Path& data) { return data / "webview"; }
inline Path engine_dir(const Path& data) { return data / "engine"; }
inline Path measure_dir(const Path& data) { return engine_dir(data) / "measure"; }
inline Path measure_config_file(const Path& data, unsigned long long run) {
  return measure_dir(data) / ("run-" + std::to_string(run) + ".json");
}

}  // namespace kestrava::data_folder
