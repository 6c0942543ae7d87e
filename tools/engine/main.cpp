// Command line of the engine stand-in, as the host and the demo use the real engine:
//   sing-box version
//   sing-box run -c PATH      (also: --config PATH, options before or after the command)
//   sing-box check -c PATH
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "engine_config.h"
#include "mixed_inbound.h"

namespace {

using namespace kestrava;

constexpr const char* kVersionLine = "sing-box version 1.13.11 (kestrava stand-in)";
constexpr const char* kUsage = "usage: sing-box version | sing-box run -c PATH | sing-box check -c PATH";

struct CommandLine {
  std::string command;
  std::string config_path;
};

std::optional<CommandLine> parse(const std::vector<std::string>& args, std::string& error) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "--config") {
      if (i + 1 == args.size()) break;
      cl.config_path = args[++i];
    } else if (cl.command.empty() && !args[i].starts_with('-')) {
      cl.command = args[i];
    } else {
      error = "unexpected argument: " + args[i];
      return std::nullopt;
    }
  }
  if (cl.command == "version") return cl;
  if ((cl.command == "run" || cl.command == "check") && !cl.config_path.empty()) return cl;
  error = kUsage;
  return std::nullopt;
}

int fail(const std::string& reason) {
  std::cerr << "FATAL " << reason << std::endl;
  return 1;
}

int run(const engine::EngineConfig& config) {
  asio::io_context io;
  std::string error;
  auto acceptor = engine::open_listener(io, config.listen, error);
  if (!acceptor) return fail(error);
  auto local = acceptor->local_endpoint();
  std::cerr << "INFO inbound/mixed: tcp server started at " << local.address().to_string() << ":"
            << local.port() << ", final outbound " << config.route.tag << std::endl;
  asio::co_spawn(io, engine::serve_mixed(std::move(*acceptor), config.route), asio::detached);
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::string error;
  auto cl = parse(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!cl) return fail(error);
  if (cl->command == "version") {
    std::cout << kVersionLine << std::endl;
    return 0;
  }
  auto config = engine::load_engine_config(cl->config_path, error);
  if (!config) return fail(error);
  if (cl->command == "check") return 0;
  return run(*config);
}
