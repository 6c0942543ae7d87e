// Win32 command-line quoting, the form CommandLineToArgvW and the C runtime split again.
#pragma once

#include <string>
#include <vector>

namespace kestrava::platform {

// Joins `args` with blanks; an argument that is empty or holds a blank, tab or quote is
// quoted, with backslashes doubled where they precede a quote or the closing quote.
std::wstring windows_command_line(const std::vector<std::wstring>& args);

}  // namespace kestrava::platform
