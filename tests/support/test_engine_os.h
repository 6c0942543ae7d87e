// What the test engine needs of its operating system.
#pragma once

#include <string>

long current_pid();

// Writes `bytes` to standard output with as few system calls as the system allows (one on
// a blocking pipe); false when a write fails or takes nothing.
bool write_all_to_stdout(const std::string& bytes);
