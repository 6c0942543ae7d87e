#include "platform/file_lock.h"

#include <windows.h>

#include <thread>

#include "platform/system_error.h"
#include "platform/win_handles.h"

namespace kestrava::platform {

namespace {

// How often a taken lock is tried again while waiting.
constexpr std::chrono::milliseconds kRetry{10};

}  // namespace

// The lock covers the file's first byte; closing the handle releases it.
struct FileLock::Impl {
  explicit Impl(HANDLE h) : handle(h) {}
  ~Impl() { CloseHandle(handle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  HANDLE handle;
};

Result<FileLock> FileLock::take(const std::filesystem::path& file, std::chrono::milliseconds wait) {
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    return Status::Error(last_system_error_text()).prefixed("open " + file.string());
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED whole{};
    if (LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                   &whole)) {
      break;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) {
      return Status::Error(last_system_error_text()).prefixed("lock " + file.string());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Status::Error("lock " + file.string() + ": another process of the program holds it");
    }
    std::this_thread::sleep_for(kRetry);
  }
  auto impl = std::make_unique<Impl>(handle.get());
  *handle.out() = nullptr;
  return FileLock(std::move(impl));
}

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace kestrava::platform
