#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/detached_thread.h"
#include "platform/posix_io.h"
#include "platform/system_error.h"

extern char** environ;

namespace kestrava::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool terminate_process(pid_t pid) { return kill(pid, SIGKILL) == 0; }

// A descriptor that refers to the process `pid` names now, and keeps referring to it after
// it has ended and its pid is reused; invalid when no process has that pid (or on a kernel
// before 5.3). glibc before 2.36 has no wrapper for the call.
UniqueFd open_pidfd(pid_t pid) {
  return UniqueFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
}

// Blocks until the process behind `pidfd` has ended (the descriptor becomes readable then),
// at most `limit`. True when it has.
bool wait_for_end(const UniqueFd& pidfd, std::chrono::milliseconds limit) {
  if (!pidfd.valid()) return false;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fd{pidfd.get(), POLLIN, 0};
    const int ready =
        poll(&fd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// What the host knows of one child. The pid names the child until `reaped` is set, because
// it is only collected under `lock`: a signal sent under the lock reaches no other process.
struct ReapWatch {
  std::mutex lock;
  std::condition_variable ended;  // notified once `exit` is set
  bool reaped = false;
  std::optional<std::string> exit;   // how it ended, once it has
  std::function<void()> when_ended;  // run by the reaper once it has collected the child
};

std::string exit_text_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit code " + std::to_string(info.si_status);
  return "signal " + std::to_string(info.si_status);
}

// Waits until the child has ended and collects it. WNOWAIT leaves it a zombie until the
// lock is held, so that its pid cannot be reused before `reaped` says so.
void collect(pid_t pid, ReapWatch& watch) {
  siginfo_t info{};
  retry_on_eintr([&] { return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT); });
  std::lock_guard<std::mutex> guard(watch.lock);
  if (watch.reaped) return;
  watch.exit = exit_text_of(info);
  watch.reaped = true;
  retry_on_eintr([&] { return waitpid(pid, nullptr, 0); });
  watch.ended.notify_all();
}

// The state letter and start time (field 22, clock ticks since boot) from /proc/<pid>/stat.
struct ProcStat {
  char state = '\0';
  std::uint64_t start_time = 0;
};

std::optional<ProcStat> read_proc_stat(long pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  // Read through the stream, not an iterator: the reaper may collect the process between the
  // open and the read, which then fails (ESRCH), and libstdc++'s file buffer reports that by
  // throwing, which only the stream's own operators catch.
  std::ostringstream text;
  text << file.rdbuf();
  const std::string content = text.str();
  // The command name may hold blanks and parentheses; the fields follow the last ')'.
  const auto close = content.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(content.substr(close + 1));
  ProcStat stat;
  std::string skipped;
  fields >> stat.state;
  for (int field = 4; field < 22; ++field) fields >> skipped;
  if (!(fields >> stat.start_time)) return std::nullopt;
  return stat;
}

// Collects `pid` on a thread of its own, so that no engine that ends (by itself or killed)
// stays a zombie and no command ever waits for one. Only this pid is waited for: the
// child watches of the window toolkit keep working. False when no thread could be made.
bool start_reaper(pid_t pid, const std::shared_ptr<ReapWatch>& watch) {
  return run_detached([pid, watch] {
    collect(pid, *watch);
    std::function<void()> ended;
    {
      std::lock_guard<std::mutex> guard(watch->lock);
      ended = std::move(watch->when_ended);
      watch->when_ended = nullptr;
    }
    if (ended) ended();
  });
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
  void file_stream(int fd, const fs::path& file) {
    posix_spawn_file_actions_addopen(&actions_, fd, file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  }
  void dup_stream(int from, int to) { posix_spawn_file_actions_adddup2(&actions_, from, to); }
  void working_dir(const fs::path& dir) {
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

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
  std::uint64_t start_time;
  std::shared_ptr<ReapWatch> watch;
  // A thread collects the child as soon as it ends; without one (none could be made) the
  // child is collected when it is terminated.
  bool reaper;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

long ChildProcess::id() const { return impl_ ? static_cast<long>(impl_->pid) : -1; }

ProcessIdentity ChildProcess::identity() const {
  return impl_ ? ProcessIdentity{id(), impl_->start_time} : ProcessIdentity{};
}

std::optional<std::string> ChildProcess::exit_text() const {
  if (!impl_) return std::nullopt;
  ReapWatch& watch = *impl_->watch;
  std::lock_guard<std::mutex> guard(watch.lock);
  if (watch.exit || impl_->reaper) return watch.exit;
  // Without a reaper: look, and leave the child for terminate() to collect.
  siginfo_t info{};
  info.si_pid = 0;
  if (waitid(P_PID, static_cast<id_t>(impl_->pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  return exit_text_of(info);
}

void ChildProcess::terminate() {
  if (!impl_) return;
  {
    std::lock_guard<std::mutex> guard(impl_->watch->lock);
    if (impl_->watch->reaped) return;
    terminate_process(impl_->pid);
  }
  if (!impl_->reaper) collect(impl_->pid, *impl_->watch);
}

bool ChildProcess::wait_until_ended(std::chrono::milliseconds limit) const {
  if (!impl_) return true;
  ReapWatch& watch = *impl_->watch;
  std::unique_lock<std::mutex> guard(watch.lock);
  if (impl_->reaper)
    return watch.ended.wait_for(guard, limit, [&] { return watch.exit.has_value(); });
  if (watch.reaped) return true;
  // Opened while the child is certainly not collected, so it refers to the child itself.
  const UniqueFd pidfd = open_pidfd(impl_->pid);
  guard.unlock();
  return wait_for_end(pidfd, limit);
}

void ChildProcess::when_ended(std::function<void()> ended) {
  if (!impl_ || !impl_->reaper) return;
  ReapWatch& watch = *impl_->watch;
  {
    std::lock_guard<std::mutex> guard(watch.lock);
    // The reaper has not yet finished: it runs it once it has collected the child.
    if (!watch.reaped) {
      watch.when_ended = std::move(ended);
      return;
    }
  }
  // Already collected: the reaper may still be about to look, so this one is run apart.
  (void)run_detached(std::move(ended));
}

std::optional<ProcessIdentity> identify_process(long pid) {
  std::optional<ProcStat> stat = read_proc_stat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
  return ProcessIdentity{pid, stat->start_time};
}

bool terminate_if_same(const ProcessIdentity& who) {
  return still_runs(who) && terminate_process(static_cast<pid_t>(who.pid));
}

bool wait_until_ended(const ProcessIdentity& who, std::chrono::milliseconds limit) {
  // Opened before the comparison: if the pid names `who` then, the descriptor refers to it.
  const UniqueFd pidfd = open_pidfd(static_cast<pid_t>(who.pid));
  if (!still_runs(who)) return true;
  return wait_for_end(pidfd, limit);
}

void when_process_ends(const ProcessIdentity& who, std::function<void()> ended) {
  // Opened before the comparison: if the pid names `who` then, the descriptor refers to it.
  auto pidfd = std::make_shared<UniqueFd>(open_pidfd(static_cast<pid_t>(who.pid)));
  if (!still_runs(who)) {
    (void)run_detached(std::move(ended));
    return;
  }
  if (!pidfd->valid()) return;
  (void)run_detached([pidfd, ended = std::move(ended)] {
    pollfd fd{pidfd->get(), POLLIN, 0};
    if (retry_on_eintr([&] { return poll(&fd, 1, -1); }) > 0) ended();
  });
}

Result<ChildProcess> spawn_quiet(const fs::path& program, const std::vector<std::string>& args,
                                 const fs::path& working_dir, const fs::path& error_file) {
  SpawnSetup setup;
  setup.null_stream(0, O_RDONLY);
  setup.null_stream(1, O_WRONLY);
  if (error_file.empty()) {
    setup.null_stream(2, O_WRONLY);
  } else {
    setup.file_stream(2, error_file);
  }
  // After the files are opened, so that a relative one is the host's.
  setup.working_dir(working_dir);
  pid_t pid = 0;
  if (int error = setup.spawn(program, args, &pid); error != 0) {
    return Status::Error(system_error_text(error));
  }
  // Read before the reaper starts, while the process is certainly there (a zombie at worst).
  std::optional<ProcStat> stat = read_proc_stat(pid);
  auto watch = std::make_shared<ReapWatch>();
  const bool reaper = start_reaper(pid, watch);
  return ChildProcess(std::make_unique<ChildProcess::Impl>(
      ChildProcess::Impl{pid, stat ? stat->start_time : 0, std::move(watch), reaper}));
}

bool probe_exits_zero(const fs::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  // Only our end is non-blocking: the probed program writes as to any pipe, and a write
  // larger than the pipe holds waits for us to drain it instead of failing.
  fcntl(read_end.get(), F_SETFL, fcntl(read_end.get(), F_GETFL) | O_NONBLOCK);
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
    terminate_process(pid);
    retry_on_eintr([&] { return waitpid(pid, &status, 0); });
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string boot_identity() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

std::optional<fs::path> process_executable(long pid) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace kestrava::platform
