// Command line of the engine stand-in, as the host and the demo use the real engine:
//   sing-box version
//   sing-box run -c PATH      (also: --config PATH, options before or after the command)
//   sing-box check -c PATH
#include <csignal>
#include <iostream>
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
constexpr const char* kUsage =
    "usage: sing-box version | sing-box run -c PATH | sing-box check -c PATH";

struct CommandLine {
  std::string command;
  std::string config_path;
};

Result<CommandLine> parse(const std::vector<std::string>& args) {
  CommandLine cl;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "--config") {
      if (i + 1 == args.size()) break;
      cl.config_path = args[++i];
    } else if (cl.command.empty() && !args[i].starts_with('-')) {
      cl.command = args[i];
    } else {
      return Status::Error("unexpected argument: " + args[i]);
    }
  }
  if (cl.command == "version") return cl;
  if ((cl.command == "run" || cl.command == "check") && !cl.config_path.empty()) return cl;
  return Status::Error(kUsage);
}

int fail(const std::string& reason) {
  std::cerr << "FATAL " << reason << std::endl;
  return 1;
}

int run(const engine::EngineConfig& config) {
  asio::io_context io;
  Result<asio::ip::tcp::acceptor> acceptor = engine::open_listener(io, config.listen);
  if (!acceptor.ok()) return fail(acceptor.message());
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
  Result<CommandLine> cl = parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!cl.ok()) return fail(cl.message());
  if (cl->command == "version") {
    std::cout << kVersionLine << std::endl;
    return 0;
  }
  Result<engine::EngineConfig> config = engine::load_engine_config(cl->config_path);
  if (!config.ok()) return fail(config.message());
  if (cl->command == "check") return 0;
  return run(*config);
}
