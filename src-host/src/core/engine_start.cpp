#include "core/engine_start.h"

#include <system_error>
#include <thread>

#include "base/data_folder.h"
#include "core/engine_config_check.h"
#include "core/engine_output.h"
#include "core/engine_record.h"
#include "platform/files.h"
#include "platform/listener.h"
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

// The data folder, created when missing, and config.json written whole inside it. A file
// that could not be written whole is removed.
Status write_config(const fs::path& file, const std::string& text) {
  if (Status s = platform::create_private_dirs(file.parent_path()); !s.ok()) return s;
  Status written = platform::write_whole_file(file, text).prefixed("write config.json");
  if (!written.ok()) platform::remove_if_present(file);
  return written;
}

// Terminates the engine that the engine record names if it still runs with this
// configuration, and waits (bounded) until it has let go of the listener.
void replace_leftover(const fs::path& data, std::chrono::milliseconds wait) {
  const std::optional<platform::ProcessIdentity> who = recorded_engine(data);
  if (who && platform::terminate_if_same(*who)) platform::wait_until_ended(*who, wait);
}

// Waits until the engine accepts connections on its listener, ends, or the limit passes.
// A listener that was already taken before the start cannot tell; then only an engine that
// ends within the limit counts as failed.
Status wait_until_ready(const platform::ChildProcess& engine, const HostEnv& env,
                        bool listener_was_taken) {
  const auto deadline = std::chrono::steady_clock::now() + env.ready_limit;
  for (;;) {
    if (std::optional<std::string> ended = engine.exit_text()) {
      return Status::Error("sing-box ended during start-up (" + *ended + ")");
    }
    if (env.ready_limit.count() == 0) return Status::OK();
    if (!listener_was_taken && platform::loopback_accepts(env.listener_port)) return Status::OK();
    if (std::chrono::steady_clock::now() >= deadline) {
      if (listener_was_taken) return Status::OK();
      return Status::Error("sing-box did not open 127.0.0.1:" + std::to_string(env.listener_port) +
                           " within " + std::to_string(env.ready_limit.count()) + " ms");
    }
    // A refused loopback connection costs microseconds: polling every millisecond lets the
    // start answer as soon as the engine listens, not up to a poll's length later.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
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
  const std::optional<fs::path> data = env.data_dir();
  if (!data) return Status::Error("unknown path");
  const fs::path& data_dir = *data;
  const fs::path file = data_folder::config_file(data_dir);
  const fs::path engine_dir = data_folder::engine_dir(data_dir);
  const fs::path output = data_folder::engine_output_file(data_dir);
  Result<nlohmann::json> document = check_engine_config(config_json, engine_dir);
  if (!document.ok()) return document.status();
  Result<EngineController> controller = new_controller();
  if (!controller.ok()) return controller.status().prefixed("open the engine's controller");
  put_controller(*document, *controller);
  const std::vector<std::string> args{"run", "-c", platform::path_to_utf8(file)};
  return state.replace_engine(
      [&] {
        if (Status s = write_config(file, engine_config_text(*document)); !s.ok()) return s;
        if (Status s = platform::create_private_dirs(engine_dir); !s.ok()) {
          platform::remove_if_present(file);
          return s.prefixed("create the engine's folder");
        }
        replace_leftover(data_dir, env.ready_limit);
        return Status::OK();
      },
      [&]() -> Result<platform::ChildProcess> {
        const bool listener_was_taken =
            env.ready_limit.count() > 0 && platform::loopback_accepts(env.listener_port);
        // In a folder of its own, so that the relative paths the configuration may name (a
        // log, a cache) land there, and nothing of the host's lies within their reach.
        // Its errors go to a file of the data folder, where they outlive it: the reason it
        // ended, in its own words (engine_output.h).
        Result<platform::ChildProcess> started =
            platform::spawn_quiet(engine->program, args, engine_dir, output);
        if (!started.ok()) {
          platform::remove_if_present(file);
          return Status::Error("failed to start sing-box (" + engine->shown +
                               "): " + started.message());
        }
        keep_engine_record(data_dir, engine->program, started->identity());
        if (Status s = wait_until_ready(*started, env, listener_was_taken); !s.ok()) {
          started->terminate();
          platform::remove_if_present(file);
          return s;
        }
        return started;
      },
      [file] { platform::remove_if_present(file); }, route_final(*document), *controller);
}

std::string route_final(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("route")) return {};
  const nlohmann::json& route = config.at("route");
  if (!route.is_object() || !route.contains("final") || !route.at("final").is_string()) return {};
  return route.at("final").get<std::string>();
}

}  // namespace kestrava
