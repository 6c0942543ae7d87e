// The engine's own output: the file it writes its errors to, kept short, and its last
// complaints as the reason its end stands, with real engines writing to real files.
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "core/engine_output.h"
#include "core/lifecycle.h"
#include "host_support.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kestrava {
namespace {

using nlohmann::json;
using test::eventually;
namespace fs = std::filesystem;

// ended_with_complaints is given only the file and how the engine ended, never the secret, so it
// has to recognise this one by the text around it or its form.
const std::string kSecret(64, 'a');

TEST(EngineOutputTest, TheFileIsShortenedToItsLastWholeLines) {
  struct Case {
    const char* name;
    int lines;  // of "line-<n>\n", 0: no file
    bool shortened;
  };
  // The second text is 790 bytes. The third is 208,890: 10 lines of 7 bytes, 90 of 8, 900 of 9,
  // 9,000 of 10 and 10,000 of 11.
  const Case cases[] = {
      {"no file: nothing to do", 0, false},
      {"under the bound: untouched", 100, false},
      {"over the bound: its last lines kept", 20000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "engine-output.log";
    std::string text;
    for (int i = 0; i < c.lines; ++i) text += "line-" + std::to_string(i) + "\n";
    if (c.lines > 0) test::write_file(file, text);

    // A missing file counts as success, and trimming must not create one.
    ASSERT_TRUE(trim_engine_output(file).ok());

    if (c.lines == 0) {
      EXPECT_FALSE(fs::exists(file));
      continue;
    }
    const std::string now = test::read_file(file);
    if (!c.shortened) {
      EXPECT_EQ(now, text);
      continue;
    }
    EXPECT_LE(now.size(), kEngineOutputKept);
    // The lower bound catches a trim that throws away far more than it needs to; dropping one
    // broken line costs at most 11 bytes here.
    EXPECT_GT(now.size(), kEngineOutputKept / 2);
    // rfind from position 0 matches only at the very start, so a cut in the middle of a line fails
    // here.
    EXPECT_EQ(now.rfind("line-", 0), 0u) << now.substr(0, 20);
    // What is left must be the exact tail of the old text: the newest lines stay, unchanged and in
    // order.
    EXPECT_EQ(text.substr(text.size() - now.size()), now);
  }
}

TEST(EngineOutputTest, TheLastComplaintsAreTheReasonWithoutSecrets) {
  struct Case {
    const char* name;
    std::string output;
    std::string reason;
  };
  const std::string long_line = "ERROR " + std::string(400, 'x');
  // Without a complaint the reason is the bare end. Otherwise the complaints come in file order,
  // one to a line, with the end in brackets after the last. Colour codes and carriage returns are
  // gone from the result, and the level has to be a whole word.
  const Case cases[] = {
      {"nothing written", "", "signal 9"},
      {"only information", "INFO[0000] started\nINFO[0001] connection closed\n", "signal 9"},
      {"coloured levels, a secret, Windows line ends",
       "\x1b[36mINFO\x1b[0m[0000] started\r\n\x1b[31mERROR\x1b[0m[0001] Bearer " + kSecret +
           " refused\r\n",
       "ERROR[0001] Bearer [hidden] refused (signal 9)"},
      {"the last three of more", "WARN one\nERROR two\nINFO between\nFATAL three\nPANIC four\n",
       "ERROR two\nFATAL three\nPANIC four (signal 9)"},
      {"the Go runtime's own last words",
       "panic: runtime error: index out of range\n\ngoroutine 1 [running]:\nmain.main()\n",
       "panic: runtime error: index out of range (signal 9)"},
      {"a word that only holds a level is none", "INFO ERRORS_SEEN=0 WARNING-FREE\n", "signal 9"},
      {"a long line cut", long_line + "\n",
       long_line.substr(0, kEngineReasonLineLength) + "... (signal 9)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / "engine-output.log";
    test::write_file(file, c.output);
    EXPECT_EQ(ended_with_complaints(file, "signal 9"), c.reason);
  }
}

class EngineEndReasonTest : public testing::Test {
 protected:
  void SetUp() override { env_ = test::test_env(tmp_.path()); }
  // The listener refers to locals of the test body, which are gone by now, so it is taken off
  // before the stop can report a change to it.
  void TearDown() override {
    state_.on_change(nullptr);
    (void)stop_singbox(state_);
  }

  test::TempDir tmp_;
  HostEnv env_;
  AppState state_;
};

// An engine that ends past its restarts (none here) tells why in its own words, when it has
// any: its complaints, not its secret, then how it ended; an engine killed without a word
// keeps the bare exit.
TEST_F(EngineEndReasonTest, AnEndThatStandsIsToldInTheEnginesOwnWords) {
  struct Case {
    const char* mode;
    bool complains;
  };
  for (const Case& c : {Case{"run-complain", true}, Case{"", false}}) {
    SCOPED_TRACE(c.mode);
    const fs::path data = test::data_dir(env_);
    // Both cases share one data folder, and the complaining case leaves this file behind.
    platform::remove_if_present(data / "exit");
    // A plain engine has no mode file: the one an engine before it was given goes.
    platform::remove_if_present(*env_.exe_dir / "binaries" / "engine-mode");
    test::install_engine(*env_.exe_dir / "binaries", c.mode);
    bool ended = false;
    // The listener may be called from another thread than the one waiting below, so both sides
    // take this lock to reach the flag.
    std::mutex mu;
    watch_host(
        state_, env_,
        [&](StateChange change) {
          std::lock_guard<std::mutex> lock(mu);
          ended = ended || change == StateChange::kEngineEnded;
        },
        nullptr, RestartPolicy{0});
    ASSERT_TRUE(start_singbox(state_, env_, {R"({"route":{"final":"tokyo-1"}})"}).ok());
    const fs::path output = data_folder::engine_output_file(data);
    if (c.complains) {
      // FATAL is the later of the two complaints expected below, so once it is in the file the
      // engine can be told to exit without losing either.
      ASSERT_TRUE(
          eventually([&] { return test::read_file(output).find("FATAL") != std::string::npos; }));
      // The raw file is checked too, since hiding the secret only in the reason would still leave
      // it on disk.
      EXPECT_NE(test::read_file(output).find(state_.engine_controller()->secret),
                std::string::npos);
      test::write_file(data / "exit", "now\n");
    } else {
      ASSERT_TRUE(platform::terminate_if_same(*platform::identify_process(*state_.engine_id())));
    }
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return ended;
    }));

    const std::string reason = state_.end_reason();
    if (c.complains) {
      EXPECT_EQ(reason,
                "ERROR[0001] clash-api: refused Authorization: Bearer [hidden]\n"
                "FATAL[0002] start service: initialize router: route rule 0: rule-set not found "
                "(exit code 1)");
    } else {
      // A forced end reads as a signal or as an exit code, depending on the platform.
      EXPECT_TRUE(reason == "signal 9" || reason == "exit code 1") << reason;
      // The case before filled this same file, so an empty one shows that a start does not carry
      // over an earlier engine's output.
      EXPECT_EQ(test::read_file(output), "");
    }
    EXPECT_EQ(json(Reply(*kestrava::status(state_)))["reason"], reason);
  }
}

// The page asks for the status every few seconds while connected: each answer keeps the
// engine's output within its bound.
TEST_F(EngineEndReasonTest, TheStatusKeepsTheOutputShort) {
  const fs::path output = data_folder::engine_output_file(test::data_dir(env_));
  // No engine is started in this test, so nothing else has made the folder yet.
  fs::create_directories(output.parent_path());
  std::string text;
  while (text.size() <= kEngineOutputBound) text += "INFO[0000] connection closed\n";
  // The text passes the bound by at most one line of 29 bytes, just enough to call for a trim.
  test::write_file(output, text);
  std::unique_ptr<CommandBridge> bridge = test::bridge_for(state_, env_);
  ASSERT_TRUE(test::call(*bridge, "status").ok);
  // The limit checked is the size kept, not the bound that sets off the trim.
  EXPECT_LE(fs::file_size(output), kEngineOutputKept);
  EXPECT_GT(fs::file_size(output), 0u);
}

}  // namespace
}  // namespace kestrava
