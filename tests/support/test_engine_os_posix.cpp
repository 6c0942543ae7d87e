#include <unistd.h>

#include <cerrno>

#include "test_engine_os.h"

long current_pid() { return static_cast<long>(getpid()); }

bool write_all_to_stdout(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}
