#include "host_env.h"

#include "platform/paths.h"
#include "platform/system_proxy.h"

namespace kestrava {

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
