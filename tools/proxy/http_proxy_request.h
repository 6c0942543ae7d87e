// The request head that an HTTP proxy client sends: CONNECT host:port, or a request with an
// absolute http:// URI that the proxy forwards to the origin server.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "host_port.h"

namespace kestrava::proxy {

struct HttpProxyRequest {
  HostPort target;
  bool tunnel = false;      // CONNECT: the client's bytes follow after "200"
  std::string origin_head;  // otherwise: the head to send to the origin server
};

// `head` is everything up to and including the blank line. Fails when the head is not a
// proxy request this proxy serves.
Result<HttpProxyRequest> parse_http_proxy_request(std::string_view head);

}  // namespace kestrava::proxy
