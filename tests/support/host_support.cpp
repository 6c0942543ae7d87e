#include "host_support.h"

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/engine_config_check.h"
#include "platform/paths.h"
#include "platform/system_proxy.h"

namespace kestrava::test {

namespace {

std::string exe_suffix() {
  const std::string name = platform::engine_file_name();
  return name.size() > 4 && name.ends_with(".exe") ? ".exe" : "";
}

}  // namespace

Answer answer_of(const Result<Reply>& result) {
  return result.ok() ? Answer{true, json_text(*result)}
                     : Answer{false, json_string(result.message())};
}

std::unique_ptr<CommandBridge> bridge_for(AppState& state, HostEnv env) {
  Result<std::unique_ptr<CommandBridge>> bridge = make_bridge(state, std::move(env));
  EXPECT_TRUE(bridge.ok()) << bridge.message();
  return bridge.ok() ? std::move(bridge).value() : nullptr;
}

fs::path install_engine(const fs::path& dir, const std::string& mode) {
  fs::create_directories(dir);
  fs::path source = *platform::executable_dir() / ("kestrava_test_engine" + exe_suffix());
  fs::path target = dir / platform::engine_file_name();
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
  if (!mode.empty()) write_file(dir / "engine-mode", mode + "\n");
  return target;
}

HostEnv test_env(const fs::path& root) {
  HostEnv env;
  env.exe_dir = root / "host";
  env.engine_name = platform::engine_file_name();
  env.search_dirs = [] { return std::vector<fs::path>{}; };
  env.local_data_root = [data = root / "data"] { return std::optional<fs::path>(data); };
  env.switch_system_proxy = platform::write_system_proxy;
  // The test engine opens no listener: a start only fails when the engine has already ended.
  env.ready_limit = std::chrono::milliseconds(0);
  return env;
}

fs::path data_dir(const HostEnv& env) { return *env.data_dir(); }

std::vector<long> recorded_engine_pids(const fs::path& dir) {
  std::vector<long> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("run-") && name.ends_with(".txt")) {
      pids.push_back(std::stol(name.substr(4, name.size() - 8)));
    }
  }
  return pids;
}

std::vector<std::string> recorded_args(const fs::path& dir, long pid) {
  std::istringstream in(read_file(dir / ("run-" + std::to_string(pid) + ".txt")));
  std::vector<std::string> args;
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string read_engine_config(const fs::path& file) {
  const std::string text = read_file(file);
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object() || !document.contains("experimental")) return text;
  nlohmann::json& experimental = document["experimental"];
  experimental.erase("clash_api");
  if (experimental.empty()) document.erase("experimental");
  return engine_config_text(document);
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::string listening_config(int port) {
  return nlohmann::json{
      {"inbounds", {{{"type", "mixed"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}}}
      .dump();
}

int free_loopback_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

bool eventually(const std::function<bool()>& check) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Answer call(CommandBridge& bridge, const std::string& command, const nlohmann::json& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bridge.invoke(command, args,
                [promise](Result<Reply> result) { promise->set_value(answer_of(result)); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return Answer{false, "\"no answer\""};
  }
  return future.get();
}

}  // namespace kestrava::test
