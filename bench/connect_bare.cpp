// The baseline of the connect figure: the work that connecting takes outside any client. The
// engine is started the way the host starts it, waited for until it accepts connections on
// the host's listener, and then GNOME's proxy is switched on with the host's own GSettings code
// (written, saved and read back). No page, bridge, worker pool or configuration file.
//
//   kestrava-bench-connect ENGINE CONFIG
//
// Reads one command a line from its input and answers each with one line:
//   connect      -> "ok MS LISTEN_MS" (from just before the spawn to the proxy switch read
//                   back, and to the engine's listener accepting) or "error TEXT"
//   disconnect   -> the engine terminated and the proxy switched off; "ok" or "error TEXT"
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/listener.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPort = kestrava::product::kListenerPort;
constexpr auto kReadyLimit = std::chrono::seconds(2);

struct Bare {
  std::string engine;
  std::string config;
  std::optional<kestrava::platform::ChildProcess> running;
};

// Polled every millisecond: the baseline is the engine's own time to listen, not a poll's.
kestrava::Status wait_listening(const kestrava::platform::ChildProcess& engine) {
  const auto deadline = Clock::now() + kReadyLimit;
  while (!kestrava::platform::loopback_accepts(kPort)) {
    if (auto ended = engine.exit_text()) return kestrava::Status::Error("engine ended: " + *ended);
    if (Clock::now() >= deadline) return kestrava::Status::Error("engine did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return kestrava::Status::OK();
}

std::string connect(Bare& bare) {
  using Ms = std::chrono::duration<double, std::milli>;
  const auto t0 = Clock::now();
  auto started = kestrava::platform::spawn_quiet(bare.engine, {"run", "-c", bare.config});
  if (!started.ok()) return "error " + started.message();
  bare.running.emplace(std::move(started).value());
  if (kestrava::Status s = wait_listening(*bare.running); !s.ok()) return "error " + s.message();
  const Ms listening = Clock::now() - t0;
  if (kestrava::Status s = kestrava::platform::write_system_proxy(true); !s.ok())
    return "error " + s.message();
  const Ms took = Clock::now() - t0;
  return "ok " + std::to_string(took.count()) + " " + std::to_string(listening.count());
}

std::string disconnect(Bare& bare) {
  if (bare.running) bare.running->terminate();
  bare.running.reset();
  if (kestrava::Status s = kestrava::platform::write_system_proxy(false); !s.ok())
    return "error " + s.message();
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ENGINE CONFIG\n", argv[0]);
    return 2;
  }
  Bare bare{argv[1], argv[2], std::nullopt};
  for (std::string line; std::getline(std::cin, line);) {
    std::string answer = line == "connect"      ? connect(bare)
                         : line == "disconnect" ? disconnect(bare)
                                                : "error unknown command " + line;
    std::cout << answer << std::endl;
  }
  disconnect(bare);
  return 0;
}
