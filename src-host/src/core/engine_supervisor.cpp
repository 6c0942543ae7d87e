#include "core/engine_supervisor.h"

#include <fstream>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/engine_config_check.h"
#include "platform/files.h"
#include "platform/listener.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

// config.json holds every node's credentials: it exists only while the engine that runs it
// does.
void remove_config(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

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
  if (!written.ok()) remove_config(file);
  return written;
}

// engine.json: {"pid":..,"start_time":..,"boot":"..","program":"<path>","config":"<path>"}
// of the last engine started.
fs::path record_file(const fs::path& config) { return config.parent_path() / "engine.json"; }

// The program as the system names the file a process runs: absolute, links resolved.
fs::path running_path(const fs::path& program) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(program, ec);
  return ec ? program : resolved;
}

void keep_record(const fs::path& config, const fs::path& program,
                 const platform::ProcessIdentity& who) {
  const nlohmann::json record = {{"pid", who.pid},
                                 {"start_time", who.start_time},
                                 {"boot", platform::boot_identity()},
                                 {"program", platform::path_to_utf8(running_path(program))},
                                 {"config", platform::path_to_utf8(config)}};
  // Without the record only a later process's clean-up is lost; the engine runs all the same.
  (void)platform::write_whole_file(record_file(config), record.dump());
}

// The engine that engine.json names, when the record is whole, names this configuration and
// this boot, and its pid runs the program it names. A damaged or foreign record names
// nothing: a pid of another boot, or one that now runs another program, is not our engine.
std::optional<platform::ProcessIdentity> recorded_engine(const fs::path& config) {
  std::error_code ec;
  if (!fs::exists(record_file(config), ec)) return std::nullopt;
  std::ifstream in(record_file(config), std::ios::binary);
  const auto record = nlohmann::json::parse(in, nullptr, false);
  auto member = [&record](const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : nlohmann::json();
  };
  const nlohmann::json pid = member("pid"), start_time = member("start_time"),
                       boot = member("boot"), program = member("program"),
                       recorded_config = member("config");
  if (!pid.is_number_integer() || !start_time.is_number_unsigned() || !program.is_string() ||
      recorded_config != platform::path_to_utf8(config) || boot != platform::boot_identity()) {
    return std::nullopt;
  }
  const std::optional<fs::path> running = platform::process_executable(pid.get<long>());
  if (!running || *running != platform::path_from_utf8(program.get<std::string>())) {
    return std::nullopt;
  }
  return platform::ProcessIdentity{pid.get<long>(), start_time.get<std::uint64_t>()};
}

bool recorded_engine_runs(const fs::path& config) {
  const std::optional<platform::ProcessIdentity> who = recorded_engine(config);
  if (!who) return false;
  const std::optional<platform::ProcessIdentity> now = platform::identify_process(who->pid);
  return now && now->start_time == who->start_time;
}

// Terminates the engine that engine.json names if it still runs with this configuration,
// and waits (bounded) until it has let go of the listener.
void replace_leftover(const fs::path& config, std::chrono::milliseconds wait) {
  const std::optional<platform::ProcessIdentity> who = recorded_engine(config);
  if (who && platform::terminate_if_same(*who)) platform::wait_until_ended(*who, wait);
}

// What a configuration routes through by default (route.final); empty when it names nothing.
std::string route_final(const nlohmann::json& config) {
  if (!config.is_object() || !config.contains("route")) return {};
  const nlohmann::json& route = config.at("route");
  if (!route.is_object() || !route.contains("final") || !route.at("final").is_string()) return {};
  return route.at("final").get<std::string>();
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
  std::optional<fs::path> root = env.local_data_root();
  if (!root) return Status::Error("unknown path");
  const fs::path data_dir = *root / kAppIdentifier;
  const fs::path file = data_dir / "config.json";
  if (Status s = check_engine_config(config_json, data_dir); !s.ok()) return s;
  const std::vector<std::string> args{"run", "-c", platform::path_to_utf8(file)};
  return state.replace_engine(
      [&] {
        if (Status s = write_config(file, config_json); !s.ok()) return s;
        replace_leftover(file, env.ready_limit);
        return Status::OK();
      },
      [&]() -> Result<platform::ChildProcess> {
        const bool listener_was_taken =
            env.ready_limit.count() > 0 && platform::loopback_accepts(env.listener_port);
        // In the data folder, so that the relative paths the configuration may name (a log,
        // a cache) land there.
        Result<platform::ChildProcess> started =
            platform::spawn_quiet(engine->program, args, data_dir);
        if (!started.ok()) {
          remove_config(file);
          return Status::Error("failed to start sing-box (" + engine->shown +
                               "): " + started.message());
        }
        keep_record(file, engine->program, started->identity());
        if (Status s = wait_until_ready(*started, env, listener_was_taken); !s.ok()) {
          started->terminate();
          remove_config(file);
          return s;
        }
        return started;
      },
      [file] { remove_config(file); },
      route_final(nlohmann::json::parse(config_json, nullptr, false)));
}

void remove_stale_config(const HostEnv& env) {
  if (!earlier_engine_runs(env)) {
    if (std::optional<fs::path> root = env.local_data_root()) {
      remove_config(*root / kAppIdentifier / "config.json");
    }
  }
}

bool earlier_engine_runs(const HostEnv& env) {
  std::optional<fs::path> root = env.local_data_root();
  return root && recorded_engine_runs(*root / kAppIdentifier / "config.json");
}

bool adopt_earlier_engine(AppState& state, const HostEnv& env) {
  std::optional<fs::path> root = env.local_data_root();
  if (!root) return false;
  const fs::path file = *root / kAppIdentifier / "config.json";
  if (!recorded_engine_runs(file)) return false;
  std::ifstream config(file, std::ios::binary);
  state.adopt_engine(
      *recorded_engine(file), [file] { remove_config(file); },
      route_final(nlohmann::json::parse(config, nullptr, false)));
  return true;
}

}  // namespace kestrava
