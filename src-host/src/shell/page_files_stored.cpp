// Page files stored as they are: the Windows cross build has no Brotli decoder to link
// (no Windows build of it is packaged), so its embedder keeps the bytes uncompressed.
#include "shell/page_files.h"

namespace kestrava::shell {

Result<std::string> decompress(const PageFile& file) {
  return std::string(reinterpret_cast<const char*>(file.data), file.size);
}

}  // namespace kestrava::shell
