// What the engine writes as its errors (its log goes there unless its document names a file),
// kept in the data folder (data_folder::engine_output_file): the engine appends to it, the host
// keeps it short and reads its last complaints as the reason the engine ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/status.h"

namespace kestrava {

// The file is shortened once it is larger than kEngineOutputBound, to its last
// kEngineOutputKept bytes from the first whole line among them.
inline constexpr std::uintmax_t kEngineOutputBound = 64 * 1024;
inline constexpr std::size_t kEngineOutputKept = 4 * 1024;
// How many of the last complaints tell why the engine ended, and how long each may be.
inline constexpr std::size_t kEngineReasonLines = 3;
inline constexpr std::size_t kEngineReasonLineLength = 300;

// Shortens `file` as above when it is larger than `bound`; a missing file is nothing to do.
// Lines the engine writes in the moment between the read and the shortening are lost. Cheap
// while the file is within the bound (its size is all that is read): the status, which the
// page asks for every few seconds while connected, runs it, and every start empties the file.
Status trim_engine_output(const std::filesystem::path& file,
                          std::uintmax_t bound = kEngineOutputBound);

// The engine's last complaints in `file`: its lines of level WARN, ERROR, FATAL or PANIC and
// the Go runtime's "panic:" and "fatal error:" lines, the last kEngineReasonLines of them,
// without colour codes, each cut to kEngineReasonLineLength bytes, joined by "\n", and with
// anything that looks like a secret hidden (without_secrets). Empty when there are none or
// the file cannot be read.
std::string engine_complaints(const std::filesystem::path& file);

// `text` with every run of 32 or more hexadecimal digits (the controller's secret is 64 of
// them) replaced by "[hidden]".
std::string without_secrets(std::string text);

// How an engine ended, in its own words when it had any: "<complaints> (<how>)", else `how`
// alone ("signal 9").
std::string ended_with_complaints(const std::filesystem::path& file, const std::string& how);

}  // namespace kestrava
