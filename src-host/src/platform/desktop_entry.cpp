#include "platform/desktop_entry.h"

namespace kestrava::platform {

std::string desktop_exec_word(std::string_view argument) {
  std::string word = "\"";
  for (char c : argument) {
    switch (c) {
      // The Exec quoting's backslash, doubled by the string value's escape.
      case '"':
      case '`':
      case '$':
        word += "\\\\";
        word += c;
        break;
      // Escaped by the quoting, then both backslashes by the string value.
      case '\\':
        word += "\\\\\\\\";
        break;
      case '%':
        word += "%%";
        break;
      case '\n':
        word += "\\n";
        break;
      case '\t':
        word += "\\t";
        break;
      case '\r':
        word += "\\r";
        break;
      default:
        word += c;
    }
  }
  return word + "\"";
}

}  // namespace kestrava::platform
