// Child processes of the host: the engine (started detached from the host's streams and
// terminated without waiting) and short probes whose exit code is all that counts.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrava::platform {

// A process this host started. Dropping it releases what the host holds on it; it
// never ends the process.
class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The system's process id.
  long id() const;

  // Forcible termination (exit code 1 where the platform has one), without waiting for
  // the process to end; a failure is ignored. What the host held is released.
  void terminate() &&;

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `program` with `args` (argv[0] is the program path), the standard streams on the
// null device, no console window, and none of the host's other handles or descriptors.
// Fails with the system error text.
Result<ChildProcess> spawn_quiet(const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// Runs `program` with `args`, input from the null device and output captured and
// discarded, and tells whether it ended with exit code 0 within `limit`. A process still
// running at the limit is killed and counts as failed.
bool probe_exits_zero(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace kestrava::platform
