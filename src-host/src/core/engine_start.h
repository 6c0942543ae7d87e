// Starting the engine: where it is found (afresh on every start) and how it is started with
// its configuration. AppState::stop_engine stops it; lifecycle.h takes over one that an
// earlier process left running.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

// Finds the engine, writes `config_json` to the data folder's config.json and starts the
// engine with "run -c <that file>" in place of the recorded one. The write and the start are
// one AppState::replace_engine, which no other start or stop overlaps, so overlapping starts
// never run each other's file. A failure before the write leaves the recorded engine running.
//
// An engine that an earlier process of this program started with the same file, and that
// outlived it, is replaced as well: the identity of each engine started is kept in the
// engine record (engine_record.h), and a process is terminated only when all of it still
// matches.
//
// The configuration is checked first (check_engine_config): a refused one is neither
// written nor run, and what is written is the checked document with the host's own
// controller in place of any the document names (put_controller: a free loopback port and
// a fresh secret), which is recorded with the engine (AppState::engine_controller). The engine runs
// in its own folder inside the data folder (data_folder::engine_dir). config.json, which holds
// every node's credentials, exists only while its engine runs: a start that leaves no engine
// running removes it, and so does stopping the engine.
//
// The node the configuration routes through by default (route_final) is recorded with the
// engine (AppState::engine_node).
//
// The start succeeds once the engine accepts connections on its listener. It fails when the
// engine ends first (the error names how) or nothing accepts within the env's ready limit.
Status start_engine(AppState& state, const HostEnv& env, const std::string& config_json);

// What a configuration routes through by default (route.final); empty when it names nothing.
std::string route_final(const nlohmann::json& config);

}  // namespace kestrava
