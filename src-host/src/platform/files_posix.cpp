#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system_error.h"

namespace kestrava::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

std::optional<std::string> create_private_dirs(const fs::path& dir) {
  if (metadata_readable(dir)) return std::nullopt;
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (metadata_readable(partial)) continue;
    if (::mkdir(partial.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
      return last_system_error_text();
    }
  }
  return std::nullopt;
}

std::optional<std::string> write_whole_file(const fs::path& file, std::string_view bytes) {
  int fd;
  do {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return last_system_error_text();
  // A file left by an earlier, looser umask or copy is tightened as well.
  ::fchmod(fd, kPrivateFile);
  std::optional<std::string> error;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = last_system_error_text();
      break;
    }
    if (n == 0) {
      error = "failed to write whole buffer";
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return error;
}

}  // namespace kestrava::platform
