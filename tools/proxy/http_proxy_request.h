// The request head that an HTTP proxy client sends: CONNECT host:port, or a request with an
// absolute http:// URI that the proxy forwards to the origin server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "host_port.h"

namespace kestrava::proxy {

struct HttpProxyRequest {
  HostPort target;
  bool tunnel = false;       // CONNECT: the client's bytes follow after "200"
  std::string origin_head;   // otherwise: the head to send to the origin server
};

// `head` is everything up to and including the blank line. Returns nothing and sets `error`
// when the head is not a proxy request this proxy serves.
std::optional<HttpProxyRequest> parse_http_proxy_request(std::string_view head,
                                                         std::string& error);

}  // namespace kestrava::proxy
