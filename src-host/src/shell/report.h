// Where the window shell tells of a problem it went on from: one line each.
#pragma once

#include <string>

namespace kestrava::shell {

// Writes `line` to the program's standard error.
void report(const std::string& line);

}  // namespace kestrava::shell
