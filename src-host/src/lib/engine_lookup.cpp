#include "engine_lookup.h"

#include <system_error>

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
  if (!env.search_dirs) return std::nullopt;
  for (const fs::path& dir : env.search_dirs()) {
    fs::path candidate = dir / platform::path_from_utf8(env.engine_name);
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EngineLocation> find_engine(const HostEnv& env) {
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
  return std::nullopt;
}

}  // namespace kestrava
