// Where the engine is found, looked up afresh on every start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host_env.h"

namespace kestrava {

struct EngineLocation {
  std::string shown;              // the path in the form it was found, for error texts
  std::filesystem::path program;  // what is started
};

inline constexpr const char* kEngineNotFound =
    "sing-box binary not found. Drop sing-box.exe into src-host/binaries/ or install it on PATH.";

// First hit wins: "binaries/<engine>" beside the executable; the build-time fallback path
// (both count when their metadata can be read); the bare name found in the search folders
// whose "version" probe exits 0.
std::optional<EngineLocation> find_engine(const HostEnv& env);

}  // namespace kestrava
