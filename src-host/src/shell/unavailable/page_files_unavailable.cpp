// A build without Brotli carries no page files; every request is answered 404.
#include "lib/manifest_data.h"
#include "shell/page_files.h"

namespace kestrava {

std::span<const shell::PageFile> manifest_data::page_files() { return {}; }

namespace shell {

Response serve_page_file(std::span<const PageFile>, const std::string&, const std::string&) {
  return {404, "text/plain", "not found", {}};
}

}  // namespace shell
}  // namespace kestrava
