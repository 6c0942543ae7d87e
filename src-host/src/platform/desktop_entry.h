// Desktop entry files (the freedesktop.org format of launchers and log-in entries): how a
// command is written into their Exec key.
#pragma once

#include <string>
#include <string_view>

namespace kestrava::platform {

// `argument` as one word of an Exec value, exactly as the file holds it: always quoted;
// inside the quotes `"`, `` ` ``, `$` and `\` take a backslash, a `%` is written `%%`; then
// the backslashes are doubled once more, and a newline, tab or carriage return written as
// \n, \t, \r, since the file's string values are escaped as well. A reader that undoes the
// two escapes and splits the value as a shell does gets `argument` back. The text must be
// UTF-8: the format has no way to carry other bytes.
std::string desktop_exec_word(std::string_view argument);

}  // namespace kestrava::platform
