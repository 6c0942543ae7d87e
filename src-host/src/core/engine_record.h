// Who the engine started last is, kept in the data folder (engine.json) so that a later
// process of this program can tell whether that engine still runs, take it over, or end it.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.h"

namespace kestrava {

// Records `who`, started from `program` with the data folder's configuration. Without the
// record only a later process's clean-up is lost: the engine runs all the same.
void keep_engine_record(const std::filesystem::path& data, const std::filesystem::path& program,
                        const platform::ProcessIdentity& who);

// The engine that engine.json names, while it still runs: the record is whole, names this
// data folder's configuration and this boot, and its process still runs the program it names
// with the start time it names. A damaged or foreign record names nothing, and neither does
// a pid that now belongs to another process.
std::optional<platform::ProcessIdentity> recorded_engine(const std::filesystem::path& data);

}  // namespace kestrava
