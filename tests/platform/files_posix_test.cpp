#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/commands.h"
#include "host_support.h"

namespace kestrava {
namespace {

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// The configuration holds node credentials: only its owner may read it.
TEST(PrivateFilesTest, DataFolderAndConfigAreOwnerOnly) {
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  test::install_engine(*env.exe_dir / "binaries");
  env.local_data_root = [root = tmp.path() / "new" / "share"] { return std::optional(root); };
  AppState state;
  ASSERT_TRUE(start_singbox(state, env, {"{}"}).ok());
  EXPECT_EQ(mode_of(tmp.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(test::data_dir(env)), 0700u);
  EXPECT_EQ(mode_of(data_folder::config_file(test::data_dir(env))), 0600u);

  // A file left readable by others is tightened on the next write.
  ::chmod((data_folder::config_file(test::data_dir(env))).c_str(), 0644);
  ASSERT_TRUE(start_singbox(state, env, {"{}"}).ok());
  EXPECT_EQ(mode_of(data_folder::config_file(test::data_dir(env))), 0600u);
  (void)stop_singbox(state);
}

}  // namespace
}  // namespace kestrava
