// The program's data folder and the files it keeps there, named here and nowhere else.
//
//   <root>/io.kestrava.desktop/    the data folder: <root> is the per-user local
//                                  application-data folder (platform::local_data_root)
//     config.json                  the running engine's configuration; it holds every node's
//                                  credentials, so it exists only while that engine runs
//     engine.json                  who the engine started last is (pid, start time, boot,
//                                  program), so that a later process can take it over
//     proxy-before.txt             the user's own proxy settings while the switch has them
//     host.log, host.previous.log  the host's messages of this run and of the one before
//     webview/                     the web view's storage (on Linux its cache lies under the
//                                  cache folder's <identifier>/webview instead)
#pragma once

#include <filesystem>

#include "base/product.h"

namespace kestrava::data_folder {

inline std::filesystem::path in(const std::filesystem::path& root) {
  return root / product::kIdentifier;
}

inline std::filesystem::path config_file(const std::filesystem::path& data) {
  return data / "config.json";
}
inline std::filesystem::path engine_record_file(const std::filesystem::path& data) {
  return data / "engine.json";
}
inline std::filesystem::path proxy_record_file(const std::filesystem::path& data) {
  return data / "proxy-before.txt";
}
inline std::filesystem::path log_file(const std::filesystem::path& data) {
  return data / "host.log";
}
inline std::filesystem::path previous_log_file(const std::filesystem::path& data) {
  return data / "host.previous.log";
}
inline std::filesystem::path web_view_dir(const std::filesystem::path& data) {
  return data / "webview";
}

}  // namespace kestrava::data_folder
