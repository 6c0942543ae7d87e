#include "shell/page_files.h"

namespace kestrava::shell {

const PageFile* find_page_file(std::span<const PageFile> files, std::string_view key) {
  for (const PageFile& file : files)
    if (file.key == key) return &file;
  return nullptr;
}

Response serve_page_file(std::span<const PageFile> files, const std::string& content_policy,
                         const std::string& path) {
  const PageFile* file = find_page_file(files, path);
  if (file == nullptr) return {404, "text/plain", "not found", {}};
  Result<std::string> body = decompress(*file);
  if (!body.ok()) return {500, "text/plain", body.message(), {}};
  Response response{200, std::string(file->media_type), std::move(body).value(), {}};
  if (file->media_type == "text/html")
    response.headers.emplace_back("Content-Security-Policy", content_policy);
  return response;
}

}  // namespace kestrava::shell
