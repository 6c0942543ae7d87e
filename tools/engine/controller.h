// The part of sing-box's Clash-compatible controller (experimental.clash_api) that the
// client uses: delay tests through any outbound, the traffic and log streams, and the
// connections, with their totals, listed and closed. Streams are chunked HTTP (one JSON
// object per line); websocket upgrades are not offered.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>

#include "base/status.h"
#include "connection_tracker.h"
#include "engine_config.h"
#include "engine_log.h"
#include "host_port.h"

namespace kestrava::engine {

struct ControllerSetup {
  ControllerConfig config;
  std::shared_ptr<const OutboundTable> outbounds;
  // When set, every delay test goes to this plain-HTTP server instead of the URL's host.
  std::optional<proxy::HostPort> test_target;
};

class Controller {
 public:
  // Delay tests run on `io` (the engine's own connections' loop); the tracker and the log
  // must outlive the controller.
  Controller(ControllerSetup setup, asio::io_context& io, ConnectionTracker& tracker,
             EngineLog& log);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Binds the address and serves on threads of its own; fails when it cannot be bound.
  // Returns the bound port.
  Result<int> start();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava::engine
