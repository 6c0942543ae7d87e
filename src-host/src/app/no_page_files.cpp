// The page files of a build that cannot compress them (no Brotli): none.
#include "app/manifest_data.h"

namespace kestrava {

std::span<const shell::PageFile> manifest_data::page_files() { return {}; }

}  // namespace kestrava
