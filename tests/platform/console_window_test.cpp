// Under Wine with a display: a console program that a program without a console (the GUI
// host) starts gets a console window of its own unless it is started without one.
#include <windows.h>

#include <gtest/gtest.h>

#include "host_support.h"
#include "platform/process.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

const fs::path kReporter = KESTRAVA_CONSOLE_REPORTER;

class ConsoleWindow : public testing::Test {
 protected:
  // Like the GUI host: no console of its own to lend.
  static void SetUpTestSuite() { FreeConsole(); }

  fs::path reporter() {
    const fs::path copy = temp_.path() / kReporter.filename();
    fs::copy_file(kReporter, copy);
    return copy;
  }
  std::string report() { return test::read_file(temp_.path() / "console.txt"); }

  test::TempDir temp_;
};

TEST_F(ConsoleWindow, ThePlainStartShowsOne) {
  // What the probe avoids: a console program started with no flag.
  const fs::path program = reporter();
  std::wstring line = L"\"" + program.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &info));
  WaitForSingleObject(info.hProcess, 60000);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  EXPECT_EQ(report(), "console window");
}

TEST_F(ConsoleWindow, TheEngineProbeShowsNone) {
  EXPECT_TRUE(platform::probe_exits_zero(reporter(), {"version"}, std::chrono::seconds(60)));
  EXPECT_EQ(report(), "no console window");
}

}  // namespace
}  // namespace kestrava
