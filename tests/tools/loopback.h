// Loopback helpers for the stand-in tests: free ports, readiness, a destination server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}  // namespace httplib

namespace kestrava::test {

class ChildProcess;

// A port on 127.0.0.1 that nothing listened on a moment ago.
std::uint16_t free_port();

// Waits until something accepts connections on 127.0.0.1:`port`; false if `program` ended
// first (or nothing listened within half a minute).
bool wait_until_listening(std::uint16_t port, ChildProcess& program);

bool ipv6_loopback_available();

// Connects to 127.0.0.1:`port`, sends `request` and returns what the other side sends until
// it closes the connection.
std::string exchange(std::uint16_t port, const std::string& request);

// An HTTP server on a loopback address and a free port: GET /hello answers kHello.
class DestinationServer {
 public:
  static constexpr const char* kHello = "hello from the destination";
  explicit DestinationServer(const std::string& address = "127.0.0.1");
  ~DestinationServer();
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

}  // namespace kestrava::test
