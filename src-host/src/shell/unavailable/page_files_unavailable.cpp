// A build without Brotli carries no page files; every request is answered 404.
#include "shell/page_files.h"

namespace kestrava::shell {

Response serve_page_file(std::span<const PageFile>, const std::string&, const std::string&) {
  return {404, "text/plain", "not found", {}};
}

}  // namespace kestrava::shell
