/*
 * Compares the exact text of status replies, error replies and Windows command lines with tables
 * of expected strings. The cases share no state, so each row stands alone and a new rule needs
 * only a new row.
 */
#include <gtest/gtest.h>

#include "platform/command_line.h"
#include "records.h"

namespace kestrava {
namespace {

TEST(StatusReplyTest, IsCompactJsonWithMembersInOrder) {
  struct Case {
    StatusReply reply;
    const char* bytes;
  };
  // The first flag is running, the second proxy_enabled. Both local addresses depend on running
  // alone: they are null when it is false, even with the proxy enabled.
  const Case cases[] = {
      {{false, false}, R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})"},
      {{false, true}, R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})"},
      {{true, false},
       R"({"running":true,"proxy_enabled":false,"local_socks":"127.0.0.1:2080","local_http":"127.0.0.1:2080"})"},
      {{true, true},
       R"({"running":true,"proxy_enabled":true,"local_socks":"127.0.0.1:2080","local_http":"127.0.0.1:2080"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_json(c.reply), c.bytes);
}

TEST(StatusReplyTest, ErrorIsAJsonString) {
  EXPECT_EQ(error_to_json("unknown path"), R"("unknown path")");
  // Quotes and the line break are escaped, so the message stays a single JSON string on one line.
  EXPECT_EQ(error_to_json("write config.json: \"x\"\n"), R"("write config.json: \"x\"\n")");
  // A message that is not valid UTF-8 still becomes a string instead of an exception.
  EXPECT_EQ(error_to_json(std::string("bad \xff byte")).front(), '"');
}

TEST(WindowsCommandLineTest, QuotesWhatTheSplitterWouldBreak) {
  struct Case {
    std::vector<std::wstring> args;
    const wchar_t* line;
  };
  // Backslashes double only before a quote. Two of them and a quote become five and the quote, and
  // one at the end of a quoted argument becomes two, while an unquoted argument keeps its own.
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
