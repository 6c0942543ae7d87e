#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "host_support.h"
#include "platform/host_log.h"
#include "temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// The log lands in the data folder of the user the process runs as: here a private one.
class HostLogTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1), 0); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  fs::path data() const { return data_folder::in(tmp_.path()); }

  test::TempDir tmp_;
};

TEST_F(HostLogTest, LinesAreKeptAcrossOneRestart) {
  platform::begin_host_log();
  platform::log_message("first run's message");
  const std::string first = test::read_file(data_folder::log_file(data()));
  EXPECT_TRUE(first.ends_with(" first run's message\n")) << first;
  // A stamp of its own before each message: "YYYY-MM-DD hh:mm:ss ".
  EXPECT_EQ(first.size(), std::string("2026-12-17 17:21:19 first run's message\n").size());

  platform::begin_host_log();
  platform::log_message("second run's message");
  EXPECT_EQ(test::read_file(data_folder::previous_log_file(data())), first);
  const std::string second = test::read_file(data_folder::log_file(data()));
  EXPECT_EQ(second.find("first"), std::string::npos) << second;
  EXPECT_NE(second.find("second run's message"), std::string::npos) << second;

  // A third run keeps the second, not the first.
  platform::begin_host_log();
  EXPECT_EQ(test::read_file(data_folder::previous_log_file(data())), second);
}

TEST_F(HostLogTest, StopsGrowingAtItsBound) {
  platform::begin_host_log();
  const std::string message(1000, 'x');
  for (int i = 0; i < 1000; ++i) platform::log_message(message);
  const std::uintmax_t size = fs::file_size(data_folder::log_file(data()));
  EXPECT_LT(size, 300u * 1024) << "a million bytes of messages were offered";
  EXPECT_GT(size, 200u * 1024) << "the log keeps the messages up to its bound";
}

}  // namespace
}  // namespace kestrava
