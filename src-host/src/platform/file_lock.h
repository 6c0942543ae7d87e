// An exclusive lock on a file, shared by every process of the user that takes it: the lock is
// the system's (flock / LockFileEx), so it goes with its holder, a crash included, and no file
// left behind keeps it.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/status.h"

namespace kestrava::platform {

class FileLock {
 public:
  // Takes the lock on `file` (created, private to the user, when missing; its folder must
  // exist), waiting while another holder has it, at most `wait`. Fails with the system's
  // error text, or a text saying that the lock stayed taken for the whole wait.
  static Result<FileLock> take(const std::filesystem::path& file, std::chrono::milliseconds wait);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  // Releases the lock.
  ~FileLock();

  struct Impl;

 private:
  explicit FileLock(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrava::platform
