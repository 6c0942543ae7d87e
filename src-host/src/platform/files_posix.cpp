#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_io.h"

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

Status create_private_dirs(const fs::path& dir) {
  if (metadata_readable(dir)) return Status::OK();
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (metadata_readable(partial)) continue;
    if (::mkdir(partial.c_str(), kPrivateDir) != 0 && errno != EEXIST) {
      return Status::Error(last_system_error_text());
    }
  }
  return Status::OK();
}

namespace {

Status write_to(const fs::path& file, std::string_view bytes, bool flush) {
  UniqueFd fd(retry_on_eintr([&] {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFile);
  }));
  if (!fd.valid()) return Status::Error(last_system_error_text());
  // A file left by an earlier, looser umask or copy is tightened as well.
  ::fchmod(fd.get(), kPrivateFile);
  while (!bytes.empty()) {
    ssize_t n = retry_on_eintr([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
    if (n < 0) return Status::Error(last_system_error_text());
    if (n == 0) return Status::Error("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (flush && ::fsync(fd.get()) != 0) return Status::Error(last_system_error_text());
  return Status::OK();
}

}  // namespace

Status write_whole_file(const fs::path& file, std::string_view bytes) {
  return write_to(file, bytes, false);
}

Status replace_file_atomically(const fs::path& file, std::string_view bytes) {
  fs::path temporary = file;
  temporary += ".tmp";
  Status written = write_to(temporary, bytes, true);
  if (written.ok() && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = Status::Error(last_system_error_text());
  }
  if (!written.ok()) ::unlink(temporary.c_str());
  return written;
}

}  // namespace kestrava::platform
