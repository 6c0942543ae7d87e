// An HTTP proxy client's request head, as the engine stand-in reads it (up to and including
// the blank line; the fuzzer also sends heads without one). A head is refused or gives a
// target with a host; a forwarded head keeps the request line's method and version, drops
// the hop-by-hop headers and ends in exactly one blank line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fail.h"
#include "http_proxy_request.h"

namespace {

using kestrava::fuzz::fail;

bool has_hop_header(const std::string& head) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* name : {"\r\nproxy-connection:", "\r\nproxy-authorization:", "\r\nkeep-alive:"})
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  auto request = kestrava::proxy::parse_http_proxy_request(head);
  if (!request.ok()) return 0;
  if (request->target.host.empty()) fail("a target without a host");
  if (request->tunnel) {
    if (!head.starts_with("CONNECT ") || !request->origin_head.empty())
      fail("a tunnel that is no CONNECT");
    return 0;
  }
  const std::string& out = request->origin_head;
  const std::string_view method = head.substr(0, head.find(' '));
  if (!std::string_view(out).starts_with(std::string(method) + " /"))
    fail("forwarded request line: " + out);
  if (!out.ends_with("\r\nConnection: close\r\n\r\n") || out.find("\r\n\r\n") != out.size() - 4)
    fail("forwarded head does not end in exactly one blank line");
  if (has_hop_header(out)) fail("a hop-by-hop header was forwarded");
  return 0;
}
