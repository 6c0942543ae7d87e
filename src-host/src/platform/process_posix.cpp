#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/posix_io.h"
#include "platform/system_error.h"

extern char** environ;

namespace kestrava::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Shared between a child and the thread that reaps it. The pid stays valid for kill()
// until `reaped` is set, because the reaper only collects it while holding the lock.
struct ReapWatch {
  std::mutex lock;
  bool reaped = false;
};

void wait_and_reap(pid_t pid, std::shared_ptr<ReapWatch> watch) {
  siginfo_t info{};
  // WNOWAIT leaves the child a zombie, so its pid cannot be reused before we say so.
  retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  std::lock_guard<std::mutex> guard(watch->lock);
  watch->reaped = true;
  retry_on_eintr([&] { return waitpid(pid, nullptr, 0); });
}

// Reaps `pid` on a thread of its own, so that no engine that ends (by itself or killed)
// stays a zombie and no command ever waits for one. Only this pid is waited for: the
// child watches of the window toolkit keep working.
std::shared_ptr<ReapWatch> start_reaper(pid_t pid) {
  auto watch = std::make_shared<ReapWatch>();
  try {
    std::thread(wait_and_reap, pid, watch).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is still collected when it is terminated.
    watch.reset();
  }
  return watch;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // The child starts with default signal handling, whatever the host's threads block or ignore.
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void null_stream(int fd, int flags) {
    posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0);
  }
  void dup_stream(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }

  // Returns 0 or the error number.
  int spawn(const fs::path& program, const std::vector<std::string>& args, pid_t* pid) {
    // No descriptor of the host (sockets, the display connection) leaks into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void discard_available(int fd, bool* open) {
  char buffer[4096];
  ssize_t n;
  while ((n = retry_on_eintr([&] { return read(fd, buffer, sizeof buffer); })) > 0) {
  }
  if (n == 0) *open = false;
}

}  // namespace

struct ChildProcess::Impl {
  pid_t pid;
  std::shared_ptr<ReapWatch> watch;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

long ChildProcess::id() const { return impl_ ? static_cast<long>(impl_->pid) : -1; }

void ChildProcess::terminate() && {
  if (!impl_) return;
  if (!impl_->watch) {
    kill(impl_->pid, SIGKILL);
    waitpid(impl_->pid, nullptr, 0);
  } else {
    std::lock_guard<std::mutex> guard(impl_->watch->lock);
    if (!impl_->watch->reaped) kill(impl_->pid, SIGKILL);
  }
  impl_.reset();
}

Result<ChildProcess> spawn_quiet(const fs::path& program, const std::vector<std::string>& args) {
  SpawnSetup setup;
  setup.null_stream(0, O_RDONLY);
  setup.null_stream(1, O_WRONLY);
  setup.null_stream(2, O_WRONLY);
  pid_t pid = 0;
  if (int error = setup.spawn(program, args, &pid); error != 0) {
    return Status::Error(system_error_text(error));
  }
  return ChildProcess(std::make_unique<ChildProcess::Impl>(ChildProcess::Impl{pid, start_reaper(pid)}));
}

bool probe_exits_zero(const fs::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  SpawnSetup setup;
  setup.null_stream(0, O_RDONLY);
  setup.dup_stream(write_end.get(), 1);
  setup.dup_stream(write_end.get(), 2);
  pid_t pid = 0;
  int error = setup.spawn(program, args, &pid);
  write_end.reset();
  if (error != 0) return false;
  const auto deadline = Clock::now() + limit;
  bool pipe_open = true;
  int status = 0;
  bool ended = false;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ended = true;
      break;
    }
    if (r < 0 && errno != EINTR) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // The child's end may be held by its own children, so its exit is checked every slice.
    pollfd fd{read_end.get(), POLLIN, 0};
    int slice = static_cast<int>(std::min<long long>(left.count(), 20));
    if (poll(&fd, pipe_open ? 1 : 0, slice) > 0) discard_available(read_end.get(), &pipe_open);
  }
  read_end.reset();
  if (!ended) {
    kill(pid, SIGKILL);
    retry_on_eintr([&] { return waitpid(pid, &status, 0); });
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kestrava::platform
