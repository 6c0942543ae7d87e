// The node server's command line: mistakes end it at once with the usage, before it listens.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"

namespace kestrava::test {
namespace {

TEST(SocksNodeCommandLine, MistakesExitWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;  // the first line on standard error
  };
  const std::vector<Case> cases = {
      {{"--listen", "127.0.0.1:0"}, "need --name (or --answer-http)"},
      {{"--name", "JP", "--delay-ms", "soon"}, "--delay-ms needs a whole number of 0 or more"},
      {{"--name", "JP", "--fail-first", "-1"}, "--fail-first needs a whole number of 0 or more"},
      {{"--name", "JP", "--delay-ms"}, "unexpected argument: --delay-ms"},
      {{"--name", "JP", "--listen", "localhost:0"}, "need --listen IP:PORT"},
      {{"--answer-http", "--verbose"}, "unexpected argument: --verbose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {SOCKS_NODE_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = run_to_end(argv);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.problem + "\nusage: kestrava-socks-node --listen HOST:PORT"))
        << r.err;
  }
}

}  // namespace
}  // namespace kestrava::test
