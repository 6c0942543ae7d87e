// The page files compiled into the executable under their keys ("/index.html", "/app.js",
// "/style.css"), and how the host's origin answers with them. Each is stored
// Brotli-compressed, except on Windows, where the bytes are stored as they are
// (page_files_brotli.cpp / page_files_stored.cpp).
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/status.h"
#include "shell/backend.h"

namespace kestrava::shell {

struct PageFile {
  std::string_view key;
  std::string_view media_type;
  const unsigned char* data;  // as stored: a Brotli stream, or the bytes themselves
  std::size_t size;
};

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view key);

// The file's original bytes; a failure when a stored stream is damaged.
Result<std::string> decompress(const PageFile& file);

// The answer to a request for `path`: the file with its media type, the content policy on
// the document, 404 for a path that is not a page file.
Response serve_page_file(std::span<const PageFile> files, const std::string& content_policy,
                         const std::string& path);

}  // namespace kestrava::shell
