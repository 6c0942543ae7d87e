// The lock every process of the program takes around the proxy record, on real files: a
// second taker waits while it is held and fails once its wait is over; a release, or the
// holder's handle going, lets the next one in.
#include "platform/file_lock.h"

#include <chrono>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

TEST(FileLockTest, OneHolderAtATime) {
  test::TempDir tmp;
  const fs::path file = tmp.path() / "proxy.lock";
  std::optional<Result<platform::FileLock>> held(platform::FileLock::take(file, milliseconds(0)));
  ASSERT_TRUE(held->ok()) << held->message();
  EXPECT_TRUE(fs::exists(file));

  // Taken: a second taker, with a wait of its own, is refused once it is over.
  Result<platform::FileLock> refused = platform::FileLock::take(file, milliseconds(50));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("another process of the program holds it"), std::string::npos)
      << refused.message();

  // A taker that waits gets the lock once the holder lets it go.
  std::future<Result<platform::FileLock>> waiter = std::async(std::launch::async, [&file] {
    return platform::FileLock::take(file, std::chrono::minutes(1));
  });
  held.reset();
  Result<platform::FileLock> next = waiter.get();
  EXPECT_TRUE(next.ok()) << next.message();
}

TEST(FileLockTest, AFolderThatIsNotThereIsAnErrorNotAWait) {
  test::TempDir tmp;
  Result<platform::FileLock> lock =
      platform::FileLock::take(tmp.path() / "missing" / "proxy.lock", std::chrono::minutes(1));
  EXPECT_FALSE(lock.ok());
  EXPECT_NE(lock.message().find("proxy.lock"), std::string::npos) << lock.message();
}

}  // namespace
}  // namespace kestrava
