// Child processes of the host: the engine (started detached from the host's streams and
// terminated without waiting) and short probes whose exit code is all that counts.
//
// Four acts, each with one name on every platform:
//   terminate        forcible, at once: SIGKILL on POSIX, TerminateProcess with exit code 1
//                    on Windows; never waits.
//   wait_until_ended blocks on the process itself, bounded: the process handle on Windows,
//                    a pidfd or the reaper's word on Linux; never polls.
//   ended            the process has exited; it may not yet be collected (a POSIX zombie,
//                    or a Windows process object that a handle still keeps).
//   when_ended       a child's end reported the moment it comes, from the same wait on the
//                    process (the reaper, the process handle); never polled.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"

namespace kestrava::platform {

// Names one process for as long as it exists: a pid alone may be reused by another process
// once the first has ended, a pid with its start time is not. The start time is the
// platform's own stamp (clock ticks since boot on Linux, the creation FILETIME on Windows).
struct ProcessIdentity {
  long pid = -1;
  std::uint64_t start_time = 0;
};

// A process this host started, and what the host holds on it: the process handle on
// Windows; on POSIX a thread of its own that collects the process as soon as it has ended,
// so that no ended engine stays a zombie. Dropping it releases what the host holds; it never
// ends the process. Only wait_until_ended waits for the process.
class ChildProcess {
 public:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The system's process id.
  long id() const;
  ProcessIdentity identity() const;

  // How the process ended ("exit code 1", "signal 9"); nothing while it runs.
  std::optional<std::string> exit_text() const;

  // Terminates the process unless it has already ended; a failure is ignored.
  void terminate();

  // Waits until the process has ended, at most `limit`. True when it has.
  bool wait_until_ended(std::chrono::milliseconds limit) const;

  // Runs `ended` once, on a thread of the platform's and never on the caller's, as soon as
  // the process has ended (at once when it already has), however it ended. Set at most once.
  // Dropping the ChildProcess does not cancel it. Where no thread can be made, it never runs.
  void when_ended(std::function<void()> ended);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts `program` with `args` (argv[0] is the program path), the standard streams on the
// null device, no console window, and none of the host's other handles or descriptors, in
// `working_dir` (empty: the host's own). With an `error_file`, the standard error goes there
// instead: the file is created or emptied, private to the user, and the child only appends to
// it, so that the host may shorten it while the child writes. Fails with the system error text.
Result<ChildProcess> spawn_quiet(const std::filesystem::path& program,
                                 const std::vector<std::string>& args,
                                 const std::filesystem::path& working_dir = {},
                                 const std::filesystem::path& error_file = {});

// The identity of the running process `pid`; nothing when no such process runs.
std::optional<ProcessIdentity> identify_process(long pid);

// The process that `who` names still runs: its pid is taken by a process with its start time.
inline bool still_runs(const ProcessIdentity& who) {
  const std::optional<ProcessIdentity> now = identify_process(who.pid);
  return now && now->start_time == who.start_time;
}

// This boot of the machine, the same text for every process until the next boot: the
// kernel's boot id on Linux. Empty on Windows, where a process's start time is a date, so
// that a pid with its start time never names a process of another boot anyway.
std::string boot_identity();

// The executable file that the running process `pid` runs; nothing when unknown.
std::optional<std::filesystem::path> process_executable(long pid);

// Terminates the process that `who` names, and only it: nothing happens when no running
// process has both its pid and its start time. True when a process was terminated.
bool terminate_if_same(const ProcessIdentity& who);

// Waits until the process that `who` names has ended, at most `limit`. True when it has,
// or when no process with both its pid and start time runs.
bool wait_until_ended(const ProcessIdentity& who, std::chrono::milliseconds limit);

// ChildProcess::when_ended for a process this host did not start: runs `ended` once, on a
// thread of the platform's, when the process that `who` names has ended (at once when no
// process with both its pid and start time runs). Where it cannot be waited for, never.
void when_process_ends(const ProcessIdentity& who, std::function<void()> ended);

// Runs `program` with `args`, input from the null device, output captured and discarded
// and no console window, and tells whether it ended with exit code 0 within `limit`. A
// process still running at the limit is terminated and counts as failed.
bool probe_exits_zero(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit);

}  // namespace kestrava::platform
