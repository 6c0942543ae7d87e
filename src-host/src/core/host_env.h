// Everything the commands take from the machine they run on. The program uses
// default_host_env(); tests point the commands at their own engine and folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/product.h"
#include "base/status.h"

namespace kestrava {

struct HostEnv {
  // Folder of the host executable; the first engine candidate is "binaries/<engine_name>"
  // below it. Nothing: the candidate is skipped.
  std::optional<std::filesystem::path> exe_dir;
  // The build-time fallback path, as written (forward slashes); empty: skipped.
  std::string fallback_engine;
  // "sing-box.exe" on Windows, "sing-box" elsewhere.
  std::string engine_name;
  // Folders searched for the bare engine name, in order.
  std::function<std::vector<std::filesystem::path>()> search_dirs;
  // The per-user local application-data folder; nothing when it cannot be resolved.
  std::function<std::optional<std::filesystem::path>()> local_data_root;
  // Switches the system proxy: the program's switch records the user's settings and puts them
  // back (proxy_keeper.h).
  std::function<Status(bool enable)> switch_system_proxy;
  // How long the engine's "version" probe may run before it is killed and counts as failed.
  std::chrono::milliseconds probe_limit{10000};
  // The engine's local listener, and how long a start waits for it to accept connections
  // before the engine counts as failed. Zero: no wait, only an engine that has already
  // ended counts as failed.
  int listener_port = product::kListenerPort;
  std::chrono::milliseconds ready_limit{2000};
  // How long a private engine that measures the nodes (measure_engine.h) may take until its
  // controller answers.
  std::chrono::milliseconds controller_limit{10000};

  // A failure naming the first function left empty: the commands never skip a step
  // because a function is missing.
  Status check() const;

  // The program's data folder under local_data_root (base/data_folder.h); nothing when the
  // root cannot be resolved.
  std::optional<std::filesystem::path> data_dir() const;
};

// This platform's real values, with the fallback path fixed at build time.
HostEnv default_host_env();

}  // namespace kestrava
