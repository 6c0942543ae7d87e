#include "commands.h"

#include <filesystem>
#include <utility>

#include "engine_lookup.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

bool read_proxy_flag(AppState& state) {
  std::lock_guard<std::mutex> guard(state.proxy_lock);
  return state.proxy_enabled;
}

bool engine_recorded(AppState& state) {
  std::lock_guard<std::mutex> guard(state.child_lock);
  return state.child.has_value();
}

// Terminates the recorded engine without waiting for it; the caller holds the child lock.
void terminate_recorded(AppState& state) {
  if (!state.child) return;
  platform::ChildProcess old = std::move(*state.child);
  state.child.reset();
  std::move(old).terminate();
}

// The data folder, created when missing, and config.json written whole inside it.
std::variant<fs::path, std::string> write_config(const HostEnv& env, const std::string& text) {
  std::optional<fs::path> root = env.local_data_root ? env.local_data_root() : std::nullopt;
  if (!root) return std::string("unknown path");
  fs::path dir = *root / kAppIdentifier;
  if (auto error = platform::create_private_dirs(dir)) return *error;
  fs::path file = dir / "config.json";
  if (auto error = platform::write_whole_file(file, text)) return "write config.json: " + *error;
  return file;
}

}  // namespace

CommandResult status(AppState& state) {
  bool running = engine_recorded(state);
  return StatusReply{running, read_proxy_flag(state)};
}

CommandResult stop_singbox(AppState& state) {
  std::unique_lock<std::mutex> child_guard(state.child_lock);
  terminate_recorded(state);
  std::unique_lock<std::mutex> proxy_guard(state.proxy_lock);
  bool proxy = state.proxy_enabled;
  child_guard.unlock();
  proxy_guard.unlock();
  return StatusReply{false, proxy};
}

CommandResult start_singbox(AppState& state, const HostEnv& env, const SingboxStartReq& req) {
  std::optional<EngineLocation> engine = find_engine(env);
  if (!engine) return std::string(kEngineNotFound);
  auto config = write_config(env, req.config_json);
  if (auto* error = std::get_if<std::string>(&config)) return *error;
  const std::string config_path = platform::path_to_utf8(std::get<fs::path>(config));
  {
    std::lock_guard<std::mutex> guard(state.child_lock);
    terminate_recorded(state);
    auto started = platform::spawn_quiet(engine->program, {"run", "-c", config_path});
    if (auto* error = std::get_if<std::string>(&started)) {
      return "failed to start sing-box (" + engine->shown + "): " + *error;
    }
    state.child.emplace(std::move(std::get<platform::ChildProcess>(started)));
  }
  return StatusReply{true, read_proxy_flag(state)};
}

CommandResult set_system_proxy(AppState& state, const HostEnv& env, bool enable) {
  if (env.apply_system_proxy) {
    if (auto error = env.apply_system_proxy(enable)) return *error;
  }
  {
    std::lock_guard<std::mutex> guard(state.proxy_lock);
    state.proxy_enabled = enable;
  }
  return StatusReply{engine_recorded(state), enable};
}

}  // namespace kestrava
