// Programs under test, run as real processes with their output in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace kestrava::test {

// A running program: standard input is the null device, standard output and error go to
// files. The program is killed (SIGKILL) and reaped when the object goes away.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir,
               const std::string& stdin_text = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code, or 128 + the signal that ended it.
  int wait();
  // Waits until the program has ended or `seconds` have passed; the exit code if it ended.
  std::optional<int> wait_for_exit(int seconds);
  void kill_now();
  std::string out() const;
  std::string err() const;
  // The first line of standard output, once written; empty if the program ended first.
  std::string first_line(int seconds = 30);
  // Waits until standard error holds `text`; false if the program ended first without
  // writing it (or it did not come within `seconds`).
  bool wait_for_err(const std::string& text, int seconds = 30);

 private:
  std::optional<int> reap(bool block);
  // Polls `done` until it holds; false if the program ended or `seconds` passed first.
  bool poll(const std::function<bool()>& done, int seconds);
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_path_, err_path_;
};

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (for clients such as curl).
RunResult run_to_end(const std::vector<std::string>& argv, const std::string& stdin_text = "");

}  // namespace kestrava::test
