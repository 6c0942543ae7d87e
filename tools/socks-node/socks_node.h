// A SOCKS5 node: connects every client straight to its destination and writes one line per
// CONNECT to standard error, "<name> CONNECT <host:port>", before it answers the client, so
// whoever sees the client's request succeed can already read which node carried it.
//
// For measurements with known figures a node can hold every connection back by a fixed
// delay, refuse every connection, or refuse only its first ones.
#pragma once

#include <chrono>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrava::node {

struct NodeBehaviour {
  std::string name;
  // Waited once per connection, after the client's request and before the node connects
  // on, so one request's round trip through the node grows by this much.
  std::chrono::milliseconds delay{0};
  bool fail_all = false;  // every CONNECT is answered "general failure"
  int fail_first = 0;     // the first this many CONNECTs are answered so, the rest pass
};

asio::awaitable<void> serve_node(asio::ip::tcp::acceptor acceptor, NodeBehaviour behaviour);

// A plain HTTP server for test requests: every request, whatever its method or path, is
// answered "204 No Content"; the connection stays open for more. Each request is logged to
// standard error as "answered METHOD TARGET (Host: HOST)".
asio::awaitable<void> serve_http_answers(asio::ip::tcp::acceptor acceptor);

}  // namespace kestrava::node
