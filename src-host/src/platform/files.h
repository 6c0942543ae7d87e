// File work of the supervisor. The configuration holds node credentials, so what is
// created here is private to the user where the platform has such a notion.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/status.h"

namespace kestrava::platform {

// Creates `dir` with every missing parent, unless its metadata can already be read.
// Fails with the system error text.
Status create_private_dirs(const std::filesystem::path& dir);

// Creates or truncates `file` and writes `bytes` in full. Fails with the system error
// text, or "failed to write whole buffer" when a write takes no bytes.
Status write_whole_file(const std::filesystem::path& file, std::string_view bytes);

// Replaces `file` with `bytes` so that a crash leaves either the old content or the new one
// whole: a temporary file beside it is written, flushed to the disk, then renamed over it.
Status replace_file_atomically(const std::filesystem::path& file, std::string_view bytes);

// Removes `file` if it is there; a file that cannot be removed is left (nothing the caller
// could do about it).
inline void remove_if_present(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
}

}  // namespace kestrava::platform
