#include "core/host_env.h"

#include "platform/paths.h"
#include "platform/system_proxy.h"

namespace kestrava {

Status HostEnv::check() const {
  if (engine_name.empty()) return Status::Error("host environment: engine_name is empty");
  if (!search_dirs) return Status::Error("host environment: search_dirs is missing");
  if (!local_data_root) return Status::Error("host environment: local_data_root is missing");
  if (!apply_system_proxy) return Status::Error("host environment: apply_system_proxy is missing");
  return Status::OK();
}

HostEnv default_host_env() {
  HostEnv env;
  env.exe_dir = platform::executable_dir();
  env.fallback_engine = KESTRAVA_ENGINE_FALLBACK;
  env.engine_name = platform::engine_file_name();
  env.search_dirs = platform::program_search_dirs;
  env.local_data_root = platform::local_data_root;
  env.apply_system_proxy = platform::apply_system_proxy;
  return env;
}

}  // namespace kestrava
