// Command line of the engine stand-in, as the host and the demo use the real engine:
//   sing-box version
//   sing-box run -c PATH      (also: --config PATH, options before or after the command)
//   sing-box check -c PATH
#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "connection_tracker.h"
#include "controller.h"
#include "engine_config.h"
#include "engine_log.h"
#include "mixed_inbound.h"

namespace {

using namespace kestrava;

constexpr const char* kVersionLine = "sing-box version 1.13.11 (kestrava stand-in)";
// For tests and the demo only: every delay test goes to this plain-HTTP server (HOST:PORT on
// loopback) instead of the test URL's host, through the outbound as usual.
constexpr const char* kTestTargetVariable = "KESTRAVA_STANDIN_TEST_TARGET";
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

Result<std::optional<proxy::HostPort>> test_target() {
  const char* value = std::getenv(kTestTargetVariable);
  if (!value || !*value) return std::optional<proxy::HostPort>();
  auto target = proxy::parse_host_port(value);
  if (!target) return Status::Error(std::string(kTestTargetVariable) + ": not HOST:PORT: " + value);
  return std::optional<proxy::HostPort>(*target);
}

int run(const engine::EngineConfig& config) {
  asio::io_context io;
  engine::EngineLog log;
  engine::ConnectionTracker tracker;
  std::optional<asio::ip::tcp::acceptor> acceptor;
  if (config.listen) {
    Result<asio::ip::tcp::acceptor> opened = engine::open_listener(io, *config.listen);
    if (!opened.ok()) return fail(opened.message());
    acceptor = std::move(*opened);
  }
  std::unique_ptr<engine::Controller> controller;
  if (config.controller) {
    Result<std::optional<proxy::HostPort>> target = test_target();
    if (!target.ok()) return fail(target.message());
    controller = std::make_unique<engine::Controller>(
        engine::ControllerSetup{*config.controller, config.outbounds, *target}, io, tracker, log);
    Result<int> port = controller->start();
    if (!port.ok()) return fail(port.message());
    log.info("clash-api: restful api listening at " + proxy::to_string(config.controller->listen));
  }
  const std::string type = config.inbound_tag.empty() ? "mixed" : "mixed/" + config.inbound_tag;
  engine::MixedInbound inbound{config.route, type, tracker, log};
  if (acceptor) {
    auto local = acceptor->local_endpoint();
    log.info("inbound/mixed: tcp server started at " + local.address().to_string() + ":" +
             std::to_string(local.port()) + ", final outbound " + config.route.tag);
    asio::co_spawn(io, engine::serve_mixed(std::move(*acceptor), inbound), asio::detached);
  }
  // The loop keeps running when no connection is open, for the controller's delay tests.
  auto keep_running = asio::make_work_guard(io);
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
  // Reading a large document leaves the parser's memory free but still held by the process;
  // it is given back, so that the engine's size is what it keeps (the outbounds by tag).
  malloc_trim(0);
  return run(*config);
}
