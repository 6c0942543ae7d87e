#include "shell/report.h"

#include <cstdio>

namespace kestrava::shell {

void report(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace kestrava::shell
