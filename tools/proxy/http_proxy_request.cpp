#include "http_proxy_request.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace kestrava::proxy {
namespace {

std::vector<std::string_view> split_lines(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    auto end = head.find("\r\n");
    if (end == std::string_view::npos) end = head.size();
    lines.push_back(head.substr(0, end));
    head.remove_prefix(std::min(head.size(), end + 2));
  }
  return lines;
}

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

// Headers that concern the hop to the proxy, not the origin server. The connection to the
// origin carries one request, so it is announced as closing.
bool is_hop_header(std::string_view line) {
  for (std::string_view name :
       {"proxy-connection:", "proxy-authorization:", "connection:", "keep-alive:"}) {
    if (iequals_prefix(line, name)) return true;
  }
  return false;
}

Result<HttpProxyRequest> forward_request(std::string_view method, std::string_view uri,
                                         std::string_view version,
                                         const std::vector<std::string_view>& lines) {
  constexpr std::string_view scheme = "http://";
  if (!iequals_prefix(uri, scheme)) {
    return Status::Error("only CONNECT and absolute http:// requests are proxied");
  }
  uri.remove_prefix(scheme.size());
  auto path_start = uri.find_first_of("/?");
  std::string_view authority = uri.substr(0, path_start);
  std::string path =
      path_start == std::string_view::npos ? "/" : std::string(uri.substr(path_start));
  if (path.starts_with('?')) path.insert(0, "/");
  auto target = parse_host_port(authority, 80);
  if (!target) return Status::Error("bad host in request URI");
  HttpProxyRequest req{*target, false, {}};
  req.origin_head.append(method).append(" ").append(path).append(" ").append(version).append(
      "\r\n");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty() && !is_hop_header(lines[i]))
      req.origin_head.append(lines[i]).append("\r\n");
  }
  req.origin_head.append("Connection: close\r\n\r\n");
  return req;
}

}  // namespace

Result<HttpProxyRequest> parse_http_proxy_request(std::string_view head) {
  auto lines = split_lines(head);
  if (lines.empty()) return Status::Error("empty request");
  std::string_view line = lines[0];
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Status::Error("bad request line");
  std::string_view method = line.substr(0, sp1);
  std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method == "CONNECT") {
    auto target = parse_host_port(uri);
    if (!target) return Status::Error("bad CONNECT target");
    return HttpProxyRequest{*target, true, {}};
  }
  return forward_request(method, uri, version, lines);
}

}  // namespace kestrava::proxy
