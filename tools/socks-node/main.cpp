// kestrava-socks-node --listen HOST:PORT --name NAME [--delay-ms N] [--fail | --fail-first N]
// kestrava-socks-node --listen HOST:PORT --answer-http
// Prints "listening on HOST:PORT" (the port the system chose when PORT is 0) as its first
// line of standard output, then serves until it is killed.
#include <charconv>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include "host_port.h"
#include "socks_node.h"

namespace {

constexpr const char* kUsage =
    "usage: kestrava-socks-node --listen HOST:PORT --name NAME [--delay-ms N] "
    "[--fail | --fail-first N]\n"
    "       kestrava-socks-node --listen HOST:PORT --answer-http";

int usage(const std::string& problem) {
  std::cerr << problem << "\n" << kUsage << std::endl;
  return 2;
}

std::optional<int> count(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string listen = "127.0.0.1:0";
  kestrava::node::NodeBehaviour behaviour;
  bool answer_http = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool has_value = i + 1 < argc;
    if ((arg == "--listen" || arg == "--name") && has_value) {
      (arg == "--listen" ? listen : behaviour.name) = argv[++i];
    } else if ((arg == "--delay-ms" || arg == "--fail-first") && has_value) {
      auto n = count(argv[++i]);
      if (!n) return usage(arg + " needs a whole number of 0 or more");
      if (arg == "--delay-ms") {
        behaviour.delay = std::chrono::milliseconds(*n);
      } else {
        behaviour.fail_first = *n;
      }
    } else if (arg == "--fail") {
      behaviour.fail_all = true;
    } else if (arg == "--answer-http") {
      answer_http = true;
    } else {
      return usage("unexpected argument: " + arg);
    }
  }
  auto address = kestrava::proxy::parse_host_port(listen);
  std::error_code ec;
  auto ip = address ? asio::ip::make_address(address->host, ec) : asio::ip::address();
  if (!address || ec) return usage("need --listen IP:PORT");
  if (!answer_http && behaviour.name.empty()) return usage("need --name (or --answer-http)");

  try {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {ip, address->port});
    auto local = acceptor.local_endpoint();
    std::cout << "listening on "
              << kestrava::proxy::to_string({local.address().to_string(), local.port()})
              << std::endl;
    if (answer_http) {
      asio::co_spawn(io, kestrava::node::serve_http_answers(std::move(acceptor)), asio::detached);
    } else {
      asio::co_spawn(io, kestrava::node::serve_node(std::move(acceptor), std::move(behaviour)),
                     asio::detached);
    }
    io.run();
  } catch (const std::exception& e) {
    std::cerr << "kestrava-socks-node: listen " << listen << ": " << e.what() << std::endl;
    return 1;
  }
}
