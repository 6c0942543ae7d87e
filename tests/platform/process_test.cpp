#include "platform/process.h"

#include <atomic>
#include <functional>
#include <thread>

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

struct EndCase {
  const char* name;
  const char* mode;  // the test engine's behaviour
  std::function<void(platform::ChildProcess& child)> end;
  // The report is asked for only once the child has ended.
  bool asked_after_the_end;
};

void terminate(platform::ChildProcess& child) { child.terminate(); }

const EndCase kEndCases[] = {
    {"terminated by the host", "", terminate, false},
    {"killed from outside", "",
     [](platform::ChildProcess& child) {
       EXPECT_TRUE(platform::terminate_if_same(child.identity()));
     },
     false},
    {"exits by itself", "run-exit", [](platform::ChildProcess&) {}, false},
    {"ended before anyone asked", "", terminate, true},
};

// The end is reported once, on a thread other than the asker's, however it comes.
TEST(ProcessTest, EndIsReportedOnceOnAThreadOfItsOwn) {
  for (const EndCase& c : kEndCases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp_;
    const fs::path config = tmp_.path() / "config.json";
    auto started =
        platform::spawn_quiet(test::install_engine(tmp_.path() / "bin", c.mode),
                              {"run", "-c", platform::path_to_utf8(config)}, tmp_.path());
    ASSERT_TRUE(started.ok()) << started.message();
    platform::ChildProcess child = std::move(started).value();
    const long pid = child.id();
    std::atomic<int> reports{0};
    std::atomic<bool> on_asker{false};
    const std::thread::id asker = std::this_thread::get_id();
    auto ask = [&] {
      child.when_ended([&] {
        if (std::this_thread::get_id() == asker) on_asker = true;
        ++reports;
      });
    };
    if (c.asked_after_the_end) {
      c.end(child);
      ASSERT_TRUE(child.wait_until_ended(std::chrono::seconds(10)));
      ask();
    } else {
      ask();
      c.end(child);
    }
    EXPECT_TRUE(test::eventually([&] { return reports > 0; }));
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
    EXPECT_EQ(reports, 1);
    EXPECT_FALSE(on_asker);
  }
}

}  // namespace
}  // namespace kestrava
