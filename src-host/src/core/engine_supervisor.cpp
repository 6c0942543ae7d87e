#include "core/engine_supervisor.h"

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

std::optional<fs::path> search_bare_name(const HostEnv& env) {
  for (const fs::path& dir : env.search_dirs()) {
    fs::path candidate = dir / platform::path_from_utf8(env.engine_name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

// The data folder, created when missing, and config.json written whole inside it.
Status write_config(const fs::path& file, const std::string& text) {
  if (Status s = platform::create_private_dirs(file.parent_path()); !s.ok()) return s;
  return platform::write_whole_file(file, text).prefixed("write config.json");
}

}  // namespace

Result<EngineLocation> find_engine(const HostEnv& env) {
  if (env.exe_dir) {
    fs::path bundled = *env.exe_dir / "binaries" / platform::path_from_utf8(env.engine_name);
    if (metadata_readable(bundled)) return EngineLocation{platform::path_to_utf8(bundled), bundled};
  }
  if (!env.fallback_engine.empty()) {
    fs::path fallback = platform::path_from_utf8(env.fallback_engine);
    if (metadata_readable(fallback)) return EngineLocation{env.fallback_engine, fallback};
  }
  if (auto found = search_bare_name(env)) {
    if (platform::probe_exits_zero(*found, {"version"}, env.probe_limit)) {
      return EngineLocation{env.engine_name, *found};
    }
  }
  return Status::Error(kEngineNotFound);
}

Status start_engine(AppState& state, const HostEnv& env, const std::string& config_json) {
  Result<EngineLocation> engine = find_engine(env);
  if (!engine.ok()) return engine.status();
  std::optional<fs::path> root = env.local_data_root();
  if (!root) return Status::Error("unknown path");
  const fs::path file = *root / kAppIdentifier / "config.json";
  const std::vector<std::string> args{"run", "-c", platform::path_to_utf8(file)};
  return state.replace_engine(
      [&] { return write_config(file, config_json); },
      [&]() -> Result<platform::ChildProcess> {
        Result<platform::ChildProcess> started = platform::spawn_quiet(engine->program, args);
        if (!started.ok()) {
          return Status::Error("failed to start sing-box (" + engine->shown +
                               "): " + started.message());
        }
        return started;
      });
}

bool stop_engine(AppState& state) { return state.stop_engine(); }

}  // namespace kestrava
