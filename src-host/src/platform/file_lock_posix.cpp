#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "platform/posix_io.h"
#include "platform/system_error.h"

namespace kestrava::platform {

namespace {

constexpr mode_t kPrivateFile = 0600;
// How often a taken lock is tried again while waiting.
constexpr std::chrono::milliseconds kRetry{10};

}  // namespace

// flock() belongs to the open file description: two opens of the file in one process exclude
// each other as two processes do.
struct FileLock::Impl {
  UniqueFd fd;
};

Result<FileLock> FileLock::take(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFile); }));
  if (!fd.valid()) return Status::Error(last_system_error_text()).prefixed("open " + file.string());
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return Status::Error(last_system_error_text()).prefixed("lock " + file.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Error("lock " + file.string() + ": another process of the program holds it");
    }
    std::this_thread::sleep_for(kRetry);
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  return FileLock(std::move(impl));
}

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
// Closing the descriptor releases the lock.
FileLock::~FileLock() = default;

}  // namespace kestrava::platform
