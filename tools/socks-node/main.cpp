// kestrava-socks-node --listen HOST:PORT --name NAME
// Prints "listening on HOST:PORT" (the port the system chose when PORT is 0) as its first
// line of standard output, then serves until it is killed.
#include <csignal>
#include <iostream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "host_port.h"
#include "socks_node.h"

namespace {

int usage(const std::string& problem) {
  std::cerr << problem << "\nusage: kestrava-socks-node --listen HOST:PORT --name NAME"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0";
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--listen" || arg == "--name") && i + 1 < argc) {
      (arg == "--listen" ? listen : name) = argv[++i];
    } else {
      return usage("unexpected argument: " + arg);
    }
  }
  auto address = kestrava::proxy::parse_host_port(listen);
  std::error_code ec;
  auto ip = address ? asio::ip::make_address(address->host, ec) : asio::ip::address();
  if (!address || ec || name.empty()) return usage("need --listen IP:PORT and --name");

  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {ip, address->port});
    auto local = acceptor.local_endpoint();
    std::cout << "listening on "
              << kestrava::proxy::to_string({local.address().to_string(), local.port()})
              << std::endl;
    asio::co_spawn(io, kestrava::node::serve_node(std::move(acceptor), name), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "kestrava-socks-node: listen " << listen << ": " << e.what() << std::endl;
    return 1;
  }
}
