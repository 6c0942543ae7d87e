// How a fuzz target reports a fault it found: the fault on standard error, then an abort,
// which libFuzzer reports with the input that caused it (saved under artifacts/, named by
// the target that ran).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kestrava::fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

}  // namespace kestrava::fuzz
