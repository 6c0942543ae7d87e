#include "platform/process.h"

#include <gtest/gtest.h>

#include "host_support.h"
#include "platform/paths.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

TEST(ProcessTest, ArgumentsReachTheProgramUnchanged) {
  test::TempDir tmp_;
  fs::path engine = test::install_engine(tmp_.path() / "dir with space");
  fs::path config = tmp_.path() / "cfg dir" / "config.json";
  fs::create_directories(config.parent_path());
  const std::vector<std::string> args = {"run",        "-c",     platform::path_to_utf8(config),
                                         "say \"hi\"", "end\\",  "two\\\\\"q",
                                         "",           "tab\tin"};
  auto started = platform::spawn_quiet(engine, args);
  ASSERT_TRUE(started.ok()) << started.message();
  platform::ChildProcess child = std::move(started).value();
  long pid = child.id();
  ASSERT_TRUE(
      test::eventually([&] { return test::recorded_args(config.parent_path(), pid).size() == 9; }));
  std::vector<std::string> want = {platform::path_to_utf8(engine)};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(test::recorded_args(config.parent_path(), pid), want);
  child.terminate();
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
}

}  // namespace
}  // namespace kestrava
