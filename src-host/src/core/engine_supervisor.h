// The engine supervisor: where the engine is found (afresh on every start), how it is
// started with its configuration. AppState::stop_engine stops it.
#pragma once

#include <filesystem>
#include <string>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"

namespace kestrava {

struct EngineLocation {
  std::string shown;              // the path in the form it was found, for error texts
  std::filesystem::path program;  // what is started
};

inline constexpr const char* kEngineNotFound =
    "sing-box binary not found. Drop sing-box.exe into src-host/binaries/ or install it on PATH.";

// First hit wins: "binaries/<engine>" beside the executable; the build-time fallback path
// (both count when their metadata can be read); the bare name found in the search folders
// whose "version" probe exits 0. Fails with kEngineNotFound.
Result<EngineLocation> find_engine(const HostEnv& env);

// Finds the engine, writes `config_json` to <data root>/io.kestrava.desktop/config.json and
// starts the engine with "run -c <that file>" in place of the recorded one. The write and
// the start are one AppState::replace_engine, which no other start or stop overlaps, so
// overlapping starts never run each other's file. A failure before the write leaves the
// recorded engine running.
//
// An engine that an earlier process of this program started with the same file, and that
// outlived it, is replaced as well: the identity of each engine started (pid, start time,
// the boot, the engine's program, configuration path) is kept in engine.json beside the
// configuration, and a process is terminated only when all of it still matches.
//
// The configuration is checked first (check_engine_config): a refused one is neither
// written nor run. The engine runs in the data folder. config.json, which holds every node's
// credentials, exists only while its engine runs: a start that leaves no engine running
// removes it, and so does stopping the engine.
//
// The node the configuration routes through by default (route.final) is recorded with the
// engine (AppState::engine_node); so is an adopted engine's, from its config.json.
//
// The start succeeds once the engine accepts connections on its listener. It fails when the
// engine ends first (the error names how) or nothing accepts within the env's ready limit.
Status start_engine(AppState& state, const HostEnv& env, const std::string& config_json);

// At start-up: removes the config.json that an earlier process left, unless the engine it
// started (engine.json) still runs.
void remove_stale_config(const HostEnv& env);

// The engine that an earlier process of this program started (engine.json) still runs.
bool earlier_engine_runs(const HostEnv& env);

// At start-up: when that engine still runs, `state` takes it over (AppState::adopt_engine),
// so that status reports it and the next stop or start ends it and removes its
// config.json. True when it did.
bool adopt_earlier_engine(AppState& state, const HostEnv& env);

}  // namespace kestrava
