#include "core/host_env.h"

#include "base/data_folder.h"
#include "core/proxy_keeper.h"
#include "platform/paths.h"
#include "platform/system_proxy.h"

namespace kestrava {

Status HostEnv::check() const {
  if (engine_name.empty()) return Status::Error("host environment: engine_name is empty");
  if (!search_dirs) return Status::Error("host environment: search_dirs is missing");
  if (!local_data_root) return Status::Error("host environment: local_data_root is missing");
  if (!switch_system_proxy)
    return Status::Error("host environment: switch_system_proxy is missing");
  return Status::OK();
}

std::optional<std::filesystem::path> HostEnv::data_dir() const {
  const std::optional<std::filesystem::path> root = local_data_root();
  if (!root) return std::nullopt;
  return data_folder::in(*root);
}

HostEnv default_host_env() {
  HostEnv env;
  env.exe_dir = platform::executable_dir();
  env.fallback_engine = KESTRAVA_ENGINE_FALLBACK;
  env.engine_name = platform::engine_file_name();
  env.search_dirs = platform::program_search_dirs;
  env.local_data_root = platform::local_data_root;
  // The user's own settings are kept in the data folder; without one there is nowhere to
  // keep them, and the switch only turns the proxy on and off.
  env.switch_system_proxy = [](bool enable) {
    std::optional<std::filesystem::path> root = platform::local_data_root();
    if (!root) return platform::write_system_proxy(enable);
    return switch_system_proxy(data_folder::in(*root), enable);
  };
  return env;
}

}  // namespace kestrava
