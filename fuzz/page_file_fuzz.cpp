// A request path for the host's own origin, as the backend takes it from the request's
// address, answered from the page files this build compiled in. The answer is one of those
// files, byte for byte under exactly its own key, or 404; nothing else is ever served.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "app/manifest_data.h"
#include "fail.h"
#include "shell/page_files.h"

namespace {

using namespace kestrava;
using namespace kestrava::shell;

// Any policy: which one the document carries is not what this target looks at.
constexpr const char* kPolicy = "default-src 'self'";

using kestrava::fuzz::fail;

// Every compiled-in file, decompressed once: the oracle.
std::map<std::string, std::string> originals() {
  std::map<std::string, std::string> out;
  for (const PageFile& file : manifest_data::page_files()) {
    Result<std::string> body = decompress(file);
    if (!body.ok()) fail(std::string(file.key) + ": " + body.message());
    out.emplace(file.key, *body);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::map<std::string, std::string> files = originals();
  const std::string path(reinterpret_cast<const char*>(data), size);
  const Response response = serve_page_file(manifest_data::page_files(), kPolicy, path);
  auto it = files.find(path);
  if (it == files.end()) {
    if (response.status != 404 || response.body != "not found" || !response.headers.empty())
      fail("a path that is no page file was answered " + std::to_string(response.status));
    return 0;
  }
  if (response.status != 200 || response.body != it->second)
    fail(path + " was not answered with its file");
  const bool document = response.media_type == "text/html";
  if (response.headers.size() != (document ? 1u : 0u)) fail(path + ": wrong headers");
  return 0;
}
