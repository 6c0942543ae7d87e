#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrava::test {
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The tests' clients must reach loopback directly or through the proxy they are given,
// never through one the environment names.
std::vector<std::string> environment_without_proxies() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!name.ends_with("_proxy")) env.push_back(entry);
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const fs::path& dir,
                           const std::string& stdin_text) {
  static int counter = 0;
  std::string stem = fs::path(argv.at(0)).filename().string() + "-" + std::to_string(++counter);
  out_path_ = dir / (stem + ".out");
  err_path_ = dir / (stem + ".err");
  fs::path in_path = dir / (stem + ".in");
  std::ofstream(in_path, std::ios::binary) << stdin_text;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args = argv;
  auto env = environment_without_proxies();
  int rc = posix_spawnp(&pid_, args[0].c_str(), &actions, nullptr, c_strings(args).data(),
                        c_strings(env).data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

ChildProcess::~ChildProcess() { kill_now(); }

void ChildProcess::kill_now() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
}

std::optional<int> ChildProcess::reap(bool block) {
  if (status_) return status_;
  int raw = 0;
  pid_t r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (r == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

int ChildProcess::wait() { return *reap(true); }

std::optional<int> ChildProcess::wait_for_exit(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

bool ChildProcess::poll(const std::function<bool()>& done, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Checked once more after the end, so that what the program wrote last counts.
    bool ended = reap(false).has_value();
    if (done()) return true;
    if (ended || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ChildProcess::first_line(int seconds) {
  std::string text;
  if (!poll([&] { return (text = out()).find('\n') != std::string::npos; }, seconds)) return "";
  return text.substr(0, text.find('\n'));
}

bool ChildProcess::wait_for_err(const std::string& text, int seconds) {
  return poll([&] { return err().find(text) != std::string::npos; }, seconds);
}

RunResult run_to_end(const std::vector<std::string>& argv, const std::string& stdin_text) {
  TempDir dir;
  ChildProcess p(argv, dir.path(), stdin_text);
  RunResult r;
  r.exit_code = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace kestrava::test
