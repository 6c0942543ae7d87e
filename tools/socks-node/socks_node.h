// A SOCKS5 node: connects every client straight to its destination and writes one line per
// CONNECT to standard error, "<name> CONNECT <host:port>", before it answers the client, so
// whoever sees the client's request succeed can already read which node carried it.
#pragma once

#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace kestrava::node {

asio::awaitable<void> serve_node(asio::ip::tcp::acceptor acceptor, std::string name);

}  // namespace kestrava::node
