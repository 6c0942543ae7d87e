// kestrava-control-plane --data PATH [--host IP] [--port N] [--origin ORIGIN]... [--token-ttl S]
//   Serves the API on HOST:PORT (127.0.0.1 and a port the system chooses by default) and
//   prints "listening on http://HOST:PORT" as the first line of standard output.
// kestrava-control-plane hash-password [--iterations N]
//   Reads a password from the first line of standard input and prints its password_hash.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include "control_plane.h"
#include "password_hash.h"

namespace {

using namespace kestrava::control_plane;
using kestrava::Result;
using kestrava::Status;

constexpr const char* kUsage =
    "usage: kestrava-control-plane --data PATH [--host IP] [--port N] [--origin ORIGIN]... "
    "[--token-ttl SECONDS]\n"
    "       kestrava-control-plane hash-password [--iterations N]  (password on stdin)";

struct Options {
  std::string data_path;
  std::string host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> origins;
  std::optional<int> token_ttl_seconds;
};

int fail(const std::string& reason) {
  std::cerr << "kestrava-control-plane: " << reason << std::endl;
  return 1;
}

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    const std::string& name = args[i];
    const std::string& value = args[i + 1];
    if (name == "--data")
      o.data_path = value;
    else if (name == "--host")
      o.host = value;
    else if (name == "--port")
      o.port = std::stoi(value);
    else if (name == "--origin")
      o.origins.push_back(value);
    else if (name == "--token-ttl")
      o.token_ttl_seconds = std::stoi(value);
    else
      return Status::Error(kUsage);
  }
  if (args.size() % 2 != 0 || o.data_path.empty()) return Status::Error(kUsage);
  return o;
}

int hash_password_command(const std::vector<std::string>& args) {
  int iterations = kDefaultIterations;
  if (args.size() == 2 && args[0] == "--iterations")
    iterations = std::stoi(args[1]);
  else if (!args.empty())
    return std::cerr << kUsage << std::endl, 2;
  std::string password;
  if (!std::getline(std::cin, password) || password.empty()) {
    std::cerr << "hash-password: no password on standard input" << std::endl;
    return 2;
  }
  Result<std::string> entry = hash_password(password, iterations);
  if (!entry.ok()) return fail(entry.message());
  std::cout << *entry << std::endl;
  return 0;
}

// Request lines for the console, without anything secret: subscription addresses carry a
// token, so only their prefix is shown; headers and bodies are never shown.
void log_request(const httplib::Request& req, const httplib::Response& res) {
  std::string path = req.path.starts_with("/sub/") ? "/sub/…" : req.path;
  std::cerr << req.method << " " << path << " " << res.status << std::endl;
}

int serve(const Options& o) {
  Result<ServiceData> data = load_service_data(o.data_path);
  if (!data.ok()) return fail(data.message());
  auto origins = data->origins;
  origins.insert(origins.end(), o.origins.begin(), o.origins.end());
  auto ttl = std::chrono::seconds(o.token_ttl_seconds.value_or(data->token_ttl_seconds));

  httplib::Server server;
  int port = o.port == 0 ? server.bind_to_any_port(o.host)
                         : (server.bind_to_port(o.host, o.port) ? o.port : -1);
  if (port < 0) return fail("cannot listen on " + o.host + ":" + std::to_string(o.port));
  std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
  std::string base_url = "http://" + host + ":" + std::to_string(port);

  Result<std::unique_ptr<ControlPlane>> service =
      ControlPlane::create(std::move(*data), CorsPolicy(origins), ttl, base_url);
  if (!service.ok()) return fail(service.message());
  (*service)->attach(server);
  server.set_logger(log_request);
  std::cout << "listening on " << base_url << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // std::stoi reports a number it cannot read by throwing.
  try {
    if (!args.empty() && args[0] == "hash-password") {
      return hash_password_command({args.begin() + 1, args.end()});
    }
    if (!args.empty() && args[0] == "serve") args.erase(args.begin());
    Result<Options> options = parse_options(args);
    if (!options.ok()) return std::cerr << options.message() << std::endl, 2;
    return serve(*options);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}
