// JSON documents the host keeps in files of its own.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava {

// Replaces `file` with `value`'s text so that a crash leaves the old document or the new one
// whole, never a part.
Status write_json_file(const std::filesystem::path& file, const nlohmann::json& value);

// The document in `file`; a discarded value when the file is missing or not JSON.
nlohmann::json read_json_file(const std::filesystem::path& file);

}  // namespace kestrava
