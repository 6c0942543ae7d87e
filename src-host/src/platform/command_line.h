// The program's command line: the arguments it answers besides a plain start, and Win32
// quoting, the form CommandLineToArgvW and the C runtime split again.
#pragma once

#include <string>
#include <vector>

namespace kestrava::platform {

// A later launch with it asks the copy that runs to quit, and starts nothing itself.
// (The log-in repair's argument is kRestoreProxyArgument, beside the entry that runs it.)
inline constexpr const char* kQuitArgument = "--quit";

// The log-in entry starts the program with it (login_start.h): the status icon only, no window
// shown, and the page connects once the network is there when the user asked it to.
inline constexpr const char* kHiddenArgument = "--hidden";

// The uninstaller runs the program with it after kQuitArgument: an engine an earlier copy left
// running ends, and the user's proxy settings and the log-in entry are put right before the
// program's files go. It opens no window; its exit status says whether all of that succeeded.
inline constexpr const char* kBeforeUninstallArgument = "--before-uninstall";

// Joins `args` with blanks; an argument that is empty or holds a blank, tab or quote is
// quoted, with backslashes doubled where they precede a quote or the closing quote.
std::wstring windows_command_line(const std::vector<std::wstring>& args);

}  // namespace kestrava::platform
