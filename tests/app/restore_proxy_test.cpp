// The program started at log-in with the restore argument: it puts the user's GNOME proxy
// settings back unless an engine of this program runs, and ends without a window (no display
// is given to it). Started by an uninstall, it first ends an engine an earlier process left.
// GSettings' keyfile store and the data folder are this process's own, and the program inherits
// them.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fstream>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/commands.h"
#include "core/proxy_keeper.h"
#include "gnome_proxy.h"
#include "host_support.h"
#include "platform/command_line.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/system_proxy.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

// A key as the store's file holds it now: read through a backend of its own, since this
// process's store learns of the program's writes only from its main loop, which no one runs.
std::string saved_text(const char* schema, const char* key) {
  gchar* file =
      g_build_filename(g_get_user_config_dir(), "glib-2.0", "settings", "keyfile", nullptr);
  GSettingsBackend* backend = g_keyfile_settings_backend_new(file, "/", nullptr);
  GSettings* settings = g_settings_new_with_backend(schema, backend);
  gchar* value = g_settings_get_string(settings, key);
  std::string text(value);
  g_free(value);
  g_object_unref(settings);
  g_object_unref(backend);
  g_free(file);
  return text;
}

fs::path keyfile() {
  return fs::path(g_get_user_config_dir()) / "glib-2.0" / "settings" / "keyfile";
}

std::string mode() { return saved_text("org.gnome.system.proxy", "mode"); }
std::string http_host() { return saved_text("org.gnome.system.proxy.http", "host"); }

// The restore run as the log-in entry runs it; true when it ended with status 0.
bool restore_at_login() {
  return platform::probe_exits_zero(KESTRAVA_PROGRAM, {platform::kRestoreProxyArgument},
                                    std::chrono::milliseconds(60000));
}

TEST(RestoreProxyTest, TheLogInRestorePutsTheUsersSettingsBackUnlessAnEngineRuns) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  env.local_data_root = platform::local_data_root;  // the program's own data folder
  test::install_engine(*env.exe_dir / "binaries");
  const fs::path data = test::data_dir(env);
  const fs::path entry = fs::path(g_get_user_config_dir()) / "autostart" /
                         (std::string(product::kIdentifier) + "-restore-proxy.desktop");
  test::set_users_own_gnome_proxy();

  // Connected when the host went: an engine of its own still runs and carries the settings.
  AppState earlier;
  ASSERT_TRUE(start_singbox(earlier, env, {"{}"}).ok());
  ASSERT_TRUE(switch_system_proxy(data, true).ok());
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(restore_at_login());
  EXPECT_EQ(mode(), "manual");
  EXPECT_EQ(http_host(), product::kListenerHost);
  EXPECT_TRUE(fs::exists(entry));

  // The engine gone as well (a reboot): the user's settings come back, and the traces go.
  EXPECT_TRUE(stop_singbox(earlier).ok());
  EXPECT_TRUE(restore_at_login());
  EXPECT_EQ(mode(), "manual");
  EXPECT_EQ(http_host(), "corp.example");
  EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data)));
  EXPECT_FALSE(fs::exists(entry));
  // Nothing of ours left: a second run changes nothing and still succeeds.
  EXPECT_TRUE(restore_at_login());
  EXPECT_EQ(http_host(), "corp.example");
}

// The uninstaller's run after a host that went while connected and left its engine running:
// the engine ends, the settings are the user's and the traces go, and the status says so. A
// put-back that cannot be made (the record's lock held elsewhere) fails the run, and the
// record stays, with the log-in entry.
TEST(RestoreProxyTest, BeforeTheUninstallTheEngineLeftRunningEndsAndTheSettingsComeBack) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  test::TempDir tmp;
  HostEnv env = test::test_env(tmp.path());
  env.local_data_root = platform::local_data_root;
  test::install_engine(*env.exe_dir / "binaries");
  const fs::path data = test::data_dir(env);
  const fs::path record = data_folder::proxy_record_file(data);
  auto before_uninstall = [] {
    return platform::probe_exits_zero(KESTRAVA_PROGRAM, {platform::kBeforeUninstallArgument},
                                      std::chrono::milliseconds(60000));
  };
  auto crashed_while_connected = [&] {
    test::set_users_own_gnome_proxy();
    AppState earlier;  // its state goes with it; its engine and the settings stay
    EXPECT_TRUE(start_singbox(earlier, env, {"{}"}).ok());
    EXPECT_TRUE(switch_system_proxy(data, true).ok());
    return earlier.engine_id().value_or(-1);
  };

  const long pid = crashed_while_connected();
  const std::string whole = test::read_file(record);
  {
    // Another process of the program holds the record's lock for longer than the run waits.
    Result<platform::FileLock> held =
        platform::FileLock::take(data_folder::proxy_lock_file(data), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_FALSE(before_uninstall());
    EXPECT_FALSE(test::process_running(pid));
    EXPECT_EQ(test::read_file(record), whole);
    EXPECT_EQ(http_host(), product::kListenerHost);
    EXPECT_TRUE(test::login_entry_present());
  }
  EXPECT_TRUE(before_uninstall());
  EXPECT_FALSE(test::process_running(pid));
  EXPECT_EQ(mode(), "manual");
  EXPECT_EQ(http_host(), "corp.example");
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(data_folder::config_file(data)));
  EXPECT_FALSE(test::login_entry_present());
}

// The state a crash while connected leaves, for the program's own runs to find: the settings
// pointing at the listener, the record of the user's own, and the log-in entry. Made once by
// the real switch; later rounds write the same files again, since this process's store does
// not learn of what the program's runs write.
struct Crashed {
  fs::path data;
  std::string settings;
  std::string record;

  static Crashed make() {
    test::set_users_own_gnome_proxy();
    Crashed crashed;
    crashed.data = data_folder::in(*platform::local_data_root());
    EXPECT_TRUE(switch_system_proxy(crashed.data, true).ok());
    crashed.settings = test::read_file(keyfile());
    crashed.record = test::read_file(data_folder::proxy_record_file(crashed.data));
    return crashed;
  }
  void again() const {
    test::write_file(keyfile(), settings);
    test::write_file(data_folder::proxy_record_file(data), record);
    EXPECT_TRUE(platform::set_put_back_at_login(true).ok());
  }
};

// Runs at the same time, as the log-in entry's and another can be (a second log-in entry's
// run, a start): whichever comes later finds the settings already put back, and the user's
// settings end exactly as recorded, never switched off.
TEST(RestoreProxyTest, RunsAtTheSameTimePutTheSettingsBackOnce) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const Crashed crashed = Crashed::make();
  constexpr int kRounds = 20;
  constexpr int kRunsAtOnce = 4;
  int switched_off = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    crashed.again();
    std::vector<std::future<bool>> runs;
    for (int i = 0; i < kRunsAtOnce; ++i)
      runs.push_back(std::async(std::launch::async, restore_at_login));
    for (std::future<bool>& run : runs) EXPECT_TRUE(run.get());
    if (mode() != "manual") ++switched_off;
    EXPECT_EQ(http_host(), "corp.example");
    EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(crashed.data)));
    EXPECT_FALSE(platform::put_back_at_login_is_set());
  }
  EXPECT_EQ(switched_off, 0) << "rounds that ended with the proxy switched off";
}

// A run while another process of the program holds the record's lock for longer than the
// run waits: it fails (status 1) and changes nothing; once the lock is free, it puts back.
TEST(RestoreProxyTest, ARunWaitsForTheLockAndDoesNothingWithoutIt) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const Crashed crashed = Crashed::make();
  crashed.again();
  {
    Result<platform::FileLock> held = platform::FileLock::take(
        data_folder::proxy_lock_file(crashed.data), std::chrono::milliseconds(0));
    ASSERT_TRUE(held.ok()) << held.message();
    EXPECT_FALSE(restore_at_login());
    EXPECT_EQ(mode(), "manual");
    EXPECT_EQ(http_host(), product::kListenerHost);
    EXPECT_TRUE(fs::exists(data_folder::proxy_record_file(crashed.data)));
    EXPECT_TRUE(platform::put_back_at_login_is_set());
  }
  EXPECT_TRUE(restore_at_login());
  EXPECT_EQ(http_host(), "corp.example");
  EXPECT_FALSE(platform::put_back_at_login_is_set());
}

// The record damaged by a line appended to it: the log-in run switches the proxy off, keeps
// the record aside, removes the log-in entry and ends with status 0; a second run finds
// nothing left to do.
TEST(RestoreProxyTest, ADamagedRecordIsKeptAsideAtLogIn) {
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  const Crashed crashed = Crashed::make();
  crashed.again();
  const fs::path record = data_folder::proxy_record_file(crashed.data);
  {
    std::ofstream append(record, std::ios::app | std::ios::binary);
    append << "engine: the listener is up\n";
  }
  const std::string damaged = test::read_file(record);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_TRUE(restore_at_login());
    EXPECT_EQ(mode(), "none");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(test::read_file(data_folder::damaged_proxy_record_file(crashed.data)), damaged);
    EXPECT_FALSE(platform::put_back_at_login_is_set());
  }
}

}  // namespace
}  // namespace kestrava
