// A small engine for the host's tests. "version" answers with plenty of output and exit
// code 0; "run -c <config>" records its arguments (argv[0] first) in run-<pid>.txt and the
// configuration it read in read-<pid>.txt, beside the configuration, and runs until it is
// killed. A file "engine-mode" beside the executable changes that:
//   version-fail  "version" exits with code 3
//   version-hang  "version" never ends (it records "version-<pid>.txt" beside itself first)
//   version-big-write  "version" writes 256 KiB in one call and fails unless all of it went
//   run-exit      "run" records its arguments and exits at once
//   run-listen    "run" also accepts connections on 127.0.0.1:<port>, the listen_port of
//                 the configuration's first inbound, as an engine opens its listener
//   run-listen-when-told  as run-listen, once a file "listen" is beside the configuration:
//                 a test holds a start in its wait for the listener until it writes that file
//   run-complain    "run" writes log lines to its standard error as the engine does (its
//                 controller's secret in one of them, the levels coloured), then exits with
//                 code 1 once a file "exit" is beside the configuration
//   run-controller  "run" also serves the controller that experimental.clash_api names, as
//                 the engine does: the Bearer secret required; GET /version; GET
//                 /proxies/<tag>/delay answers {"delay":10} for the tag of an outbound or
//                 endpoint of the configuration and 404 for any other; DELETE /connections
//                 answers 204 and adds a line to closed-<pid>.txt beside the configuration.
//                 Files beside the configuration change the delay's answer: "hold-delay"
//                 holds it until the file is gone, "node-down" makes it 503 (the node
//                 failed), and the file goes after that one answer when it reads "once"
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include "test_engine_os.h"

namespace fs = std::filesystem;
using namespace nlohmann::literals;

namespace {

std::string read_mode(const fs::path& self) {
  std::ifstream in(self.parent_path() / "engine-mode");
  std::string mode;
  std::getline(in, mode);
  return mode;
}

[[noreturn]] void run_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

[[noreturn]] void listen_forever(const fs::path& config) {
  std::ifstream in(config);
  const auto document = nlohmann::json::parse(in, nullptr, false);
  const auto port = static_cast<unsigned short>(
      document.is_object() ? document.value("/inbounds/0/listen_port"_json_pointer, 0) : 0);
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) acceptor.accept();
}

std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One answer per connection, then closed; enough for a host that asks one thing at a time
// per connection.
// The delay of a node the engine has, as the files beside the configuration want it.
void answer_delay(const fs::path& dir, std::string& status, std::string& body) {
  while (fs::exists(dir / "hold-delay")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (fs::exists(dir / "node-down")) {
    std::string how;
    std::getline(std::ifstream(dir / "node-down"), how);
    if (how == "once") fs::remove(dir / "node-down");
    status = "503 Service Unavailable";
    body = R"({"message":"An error occurred in the delay test"})";
    return;
  }
  status = "200 OK";
  body = R"({"delay":10})";
}

[[noreturn]] void serve_controller(const fs::path& config) {
  std::ifstream in(config);
  const auto document = nlohmann::json::parse(in, nullptr, false);
  const std::string address =
      document.value("/experimental/clash_api/external_controller"_json_pointer, std::string());
  const std::string secret =
      document.value("/experimental/clash_api/secret"_json_pointer, std::string());
  std::set<std::string> tags;
  for (const char* section : {"outbounds", "endpoints"}) {
    if (!document.contains(section)) continue;
    for (const auto& node : document.at(section)) tags.insert(node.value("tag", std::string()));
  }
  const auto port = static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)));
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), port});
  for (;;) {
    asio::ip::tcp::socket socket = acceptor.accept();
    std::string request;
    std::error_code ec;
    while (request.find("\r\n\r\n") == std::string::npos && !ec) {
      char chunk[1024];
      const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
      request.append(chunk, n);
    }
    const std::size_t target_at = request.find(' ') + 1;
    const std::string target = request.substr(target_at, request.find(' ', target_at) - target_at);
    std::string status = "404 Not Found";
    std::string body = R"({"message":"Resource not found"})";
    const std::string path = target.substr(0, target.find('?'));
    if (request.find("\r\nAuthorization: Bearer " + secret + "\r\n") == std::string::npos) {
      status = "401 Unauthorized";
      body = R"({"message":"Unauthorized"})";
    } else if (request.rfind("DELETE ", 0) == 0 && path == "/connections") {
      status = "204 No Content";
      body.clear();
      std::ofstream(config.parent_path() / ("closed-" + std::to_string(current_pid()) + ".txt"),
                    std::ios::app)
          << "closed\n";
    } else if (path == "/version") {
      status = "200 OK";
      body = R"({"version":"test"})";
    } else if (path.rfind("/proxies/", 0) == 0 && path.size() > 15 &&
               path.compare(path.size() - 6, 6, "/delay") == 0 &&
               tags.count(percent_decoded(path.substr(9, path.size() - 15))) > 0) {
      answer_delay(config.parent_path(), status, body);
    }
    const std::string answer =
        "HTTP/1.1 " + status +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    asio::write(socket, asio::buffer(answer), ec);
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }
}

int complain_then_exit(const fs::path& config) {
  std::ifstream in(config);
  const auto document = nlohmann::json::parse(in, nullptr, false);
  const std::string secret =
      document.value("/experimental/clash_api/secret"_json_pointer, std::string());
  std::cerr << "\x1b[36mINFO\x1b[0m[0000] inbound/mixed[mixed-in]: tcp server started\n"
            << "\x1b[31mERROR\x1b[0m[0001] clash-api: refused Authorization: Bearer " << secret
            << "\n"
            << "\x1b[36mINFO\x1b[0m[0001] outbound/direct: connection closed\n"
            << "\x1b[31mFATAL\x1b[0m[0002] start service: initialize router: route rule 0: "
               "rule-set not found\n";
  std::cerr.flush();
  while (!fs::exists(config.parent_path() / "exit")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 1;
}

int version(const fs::path& self, const std::string& mode) {
  if (mode == "version-fail") return 3;
  if (mode == "version-big-write") {
    const std::string block(256 * 1024, 'v');
    return write_all_to_stdout(block) ? 0 : 4;
  }
  if (mode == "version-hang") {
    std::ofstream(self.parent_path() / ("version-" + std::to_string(current_pid()) + ".txt"))
        << "hang\n";
    run_forever();
  }
  // More than a pipe buffer holds, so a reader that does not drain would block us.
  const std::string line(1023, 'v');
  for (int i = 0; i < 512; ++i) std::cout << line << '\n';
  std::cout.flush();
  return 0;
}

int run(int argc, char** argv, const std::string& mode) {
  if (argc < 4) return 2;
  fs::path config = fs::u8path(argv[3]);
  std::ofstream out(config.parent_path() / ("run-" + std::to_string(current_pid()) + ".txt"),
                    std::ios::binary);
  for (int i = 0; i < argc; ++i) out << argv[i] << '\n';
  out.close();
  // Where the engine runs: relative paths of a configuration land there.
  std::ofstream("cwd-" + std::to_string(current_pid()) + ".txt")
      << fs::current_path().string() << '\n';
  // What this engine read as its configuration, byte for byte; renamed into place whole.
  const std::string read_name = "read-" + std::to_string(current_pid());
  {
    std::ifstream in(config, std::ios::binary);
    std::ofstream copy(config.parent_path() / (read_name + ".tmp"), std::ios::binary);
    copy << in.rdbuf();
  }
  fs::rename(config.parent_path() / (read_name + ".tmp"),
             config.parent_path() / (read_name + ".txt"));
  if (mode == "run-exit") return 0;
  if (mode == "run-complain") return complain_then_exit(config);
  if (mode == "run-listen") listen_forever(config);
  if (mode == "run-controller") serve_controller(config);
  if (mode == "run-listen-when-told") {
    while (!fs::exists(config.parent_path() / "listen")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    listen_forever(config);
  }
  run_forever();
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::u8path(argv[0]);
  const std::string mode = read_mode(self);
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "version") return version(self, mode);
  if (command == "run") return run(argc, argv, mode);
  return 2;
}
