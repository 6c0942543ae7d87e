/*
 * Checks how a list of arguments becomes one Windows command line that splits back into the same
 * list. Each row pairs arguments with the exact line expected.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

namespace kestrava {
namespace {

TEST(WindowsCommandLineTest, QuotesWhatTheSplitterWouldBreak) {
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* line;
  };
  // Spaces, tabs, quotes and emptiness call for quoting; backslashes alone do not. A quote inside
  // gets a backslash before it.
  const Case cases[] = {
      {{L"C:\\bin\\sing-box.exe", L"run", L"-c", L"C:\\data\\config.json"},
       L"C:\\bin\\sing-box.exe run -c C:\\data\\config.json"},
      {{L"C:\\Program Files\\k\\sing-box.exe", L"run", L"-c", L"C:\\Users\\A B\\config.json"},
       L"\"C:\\Program Files\\k\\sing-box.exe\" run -c \"C:\\Users\\A B\\config.json\""},
      {{L"a", L""}, L"a \"\""},
      {{L"a", L"say \"hi\""}, L"a \"say \\\"hi\\\"\""},
      {{L"a", L"dir with space\\"}, L"a \"dir with space\\\\\""},
      {{L"a", L"back\\\\\"slash"}, L"a \"back\\\\\\\\\\\"slash\""},
      {{L"a", L"no\\space\\"}, L"a no\\space\\"},
      {{L"a", L"tab\there"}, L"a \"tab\there\""},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::windows_command_line(c.args), c.line);
}

}  // namespace
}  // namespace kestrava
