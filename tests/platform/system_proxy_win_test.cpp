#include <windows.h>
#include <sddl.h>
#include <wininet.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "base/data_folder.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/lifecycle.h"
#include "core/proxy_keeper.h"
#include "host_support.h"
#include "platform/paths.h"
#include "platform/system_proxy.h"
#include "platform/win_text.h"

namespace kestrava {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const std::wstring kBypass =
    L"localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    L"172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;"
    L"192.168.*;<local>";

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  bool operator==(const Value&) const = default;
};

std::optional<Value> read_value(const wchar_t* name) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  Value value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name, nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = RegQueryValueExW(key, name, nullptr, &value.type, value.bytes.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

Value dword(DWORD v) {
  Value value{REG_DWORD, std::vector<BYTE>(4)};
  memcpy(value.bytes.data(), &v, 4);
  return value;
}

Value text(const std::wstring& s) {
  Value value{REG_SZ, std::vector<BYTE>((s.size() + 1) * 2)};
  memcpy(value.bytes.data(), s.c_str(), value.bytes.size());
  return value;
}

void write_value(const wchar_t* name, const Value& value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name, 0, value.type, value.bytes.data(),
                           static_cast<DWORD>(value.bytes.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

DWORD value_count() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  DWORD count = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr,
                   nullptr, nullptr, nullptr);
  RegCloseKey(key);
  return count;
}

class RegistryProxyTest : public testing::Test {
 protected:
  void SetUp() override { bridge_ = test::bridge_for(state_, test::test_env(tmp_.path())); }
  test::Answer set(bool enable) {
    return test::call(*bridge_, "set_system_proxy", {{"enable", enable}});
  }

  test::TempDir tmp_;
  AppState state_;
  std::unique_ptr<CommandBridge> bridge_;
};

TEST_F(RegistryProxyTest, MissingKeyIsCreatedAndSwitchOffWritesOnlyProxyEnable) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
  RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
  ASSERT_FALSE(read_value(L"ProxyEnable").has_value());
  test::Answer off = set(false);
  EXPECT_EQ(off.json,
            R"({"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null})");
  EXPECT_EQ(read_value(L"ProxyEnable"), dword(0));
  EXPECT_EQ(value_count(), 1u);
}

TEST_F(RegistryProxyTest, SwitchOnWritesThreeValuesWithExactTypesAndSizes) {
  write_value(L"ProxyServer", text(L"user.proxy:3128"));
  write_value(L"AutoConfigURL", text(L"http://wpad/wpad.dat"));
  for (int round = 0; round < 2; ++round) {
    test::Answer on = set(true);
    EXPECT_EQ(on.json,
              R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
    EXPECT_EQ(read_value(L"ProxyEnable"), dword(1));
    auto server = read_value(L"ProxyServer");
    ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->bytes.size(), sizeof product::kListenerWide);  // with its terminating zero
    EXPECT_EQ(*server, text(product::kListenerWide));
    auto bypass = read_value(L"ProxyOverride");
    ASSERT_TRUE(bypass.has_value());
    EXPECT_EQ(kBypass.size(), 182u);
    EXPECT_EQ(bypass->bytes.size(), 366u);
    EXPECT_EQ(*bypass, text(kBypass));
  }
  wchar_t read_back[64] = {};
  DWORD size = sizeof read_back;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer", RRF_RT_REG_SZ, nullptr, read_back,
                         &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(read_back), product::kListenerWide);

  // Off leaves the server, the bypass list and every other value alone.
  write_value(L"ProxyOverride", text(L"mine"));
  EXPECT_TRUE(set(false).ok);
  EXPECT_EQ(read_value(L"ProxyEnable"), dword(0));
  EXPECT_EQ(read_value(L"ProxyServer"), text(product::kListenerWide));
  EXPECT_EQ(read_value(L"ProxyOverride"), text(L"mine"));
  EXPECT_EQ(read_value(L"AutoConfigURL"), text(L"http://wpad/wpad.dat"));
}

std::optional<Value> run_once_entry() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce", 0,
                    KEY_READ, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring name = std::wstring(L"io.kestrava.desktop") + L"-restore-proxy";
  Value value;
  DWORD size = 0;
  LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, nullptr, &size);
  if (status == ERROR_SUCCESS) {
    value.bytes.resize(size);
    status = RegQueryValueExW(key, name.c_str(), nullptr, &value.type, value.bytes.data(), &size);
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// What WinINet reports for the LAN connection: its flags, proxy server and bypass list.
struct Seen {
  DWORD flags = 0;
  std::string server;
  std::string bypass;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& seen) {
  return out << "flags " << seen.flags << ", server \"" << seen.server << "\", bypass \""
             << seen.bypass << "\"";
}

// A program that already runs while the switch changes the settings, asked through WinINet
// what it sees now.
class WinInetReader {
 public:
  WinInetReader() {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr;
    if (!CreatePipe(&child_in, &to_, &inherit, 0) || !CreatePipe(&from_, &child_out, &inherit, 0)) {
      return;
    }
    SetHandleInformation(to_, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(from_, HANDLE_FLAG_INHERIT, 0);
    const fs::path program = KESTRAVA_WININET_READER;
    std::wstring line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_out;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
    }
    CloseHandle(child_in);
    CloseHandle(child_out);
  }
  ~WinInetReader() {
    CloseHandle(to_);  // its input ends, and so does it
    if (process_) {
      WaitForSingleObject(process_, INFINITE);
      CloseHandle(process_);
    }
    CloseHandle(from_);
  }

  std::optional<Seen> ask() {
    DWORD n = 0;
    if (!process_ || !WriteFile(to_, "\n", 1, &n, nullptr)) return std::nullopt;
    std::string answer;
    char c = 0;
    while (ReadFile(from_, &c, 1, &n, nullptr) && n == 1 && c != '\n') answer += c;
    std::istringstream fields(answer);
    std::string flags;
    std::getline(fields, flags, '\t');
    if (flags.empty() || flags.find_first_not_of("0123456789") != std::string::npos) {
      ADD_FAILURE() << "WinINet's reader answered " << answer;
      return std::nullopt;
    }
    Seen seen;
    seen.flags = static_cast<DWORD>(std::strtoul(flags.c_str(), nullptr, 10));
    std::getline(fields, seen.server, '\t');
    std::getline(fields, seen.bypass);
    return seen;
  }

 private:
  HANDLE to_ = nullptr;
  HANDLE from_ = nullptr;
  HANDLE process_ = nullptr;
};

// The user's own settings, an auto-configuration address and automatic detection among them,
// across the program's switch: each time they come back byte for byte, values the user never
// set stay unset, a program that already runs sees through WinINet what it saw before, and the
// RunOnce entry exists exactly while the proxy is ours.
class RegistryKeeperTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.switch_system_proxy = [this](bool enable) { return switch_system_proxy(data_, enable); };
    bridge_ = test::bridge_for(state_, env_);
    set_users_own();
    std::optional<Seen> seen = reader_.ask();
    ASSERT_TRUE(seen.has_value());
    users_seen_ = *seen;
    ASSERT_EQ(users_seen_.server, "corp.example:3128");
  }

  bool set(bool enable) {
    return test::call(*bridge_, "set_system_proxy", {{"enable", enable}}).ok;
  }

  // The connection's flags first, through WinINet as the internet options dialog writes them
  // (the store keeps what it can of them), then the registry values exactly.
  void set_users_own() {
    INTERNET_PER_CONN_OPTIONW flags{};
    flags.dwOption = INTERNET_PER_CONN_FLAGS;
    flags.Value.dwValue =
        PROXY_TYPE_DIRECT | PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT;
    INTERNET_PER_CONN_OPTION_LISTW list{};
    list.dwSize = sizeof list;
    list.dwOptionCount = 1;
    list.pOptions = &flags;
    ASSERT_TRUE(
        InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list));
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : users_own_) {
      if (value) {
        RegSetValueExW(key, name, 0, value->type, value->bytes.data(),
                       static_cast<DWORD>(value->bytes.size()));
      } else {
        RegDeleteValueW(key, name);
      }
    }
    RegCloseKey(key);
  }

  void expect_users_own() {
    for (const auto& [name, value] : users_own_) {
      EXPECT_EQ(read_value(name), value) << platform::narrow(name);
    }
    EXPECT_EQ(reader_.ask(), users_seen_);
    EXPECT_FALSE(platform::system_proxy_is_ours());
    EXPECT_FALSE(run_once_entry().has_value());
    EXPECT_FALSE(platform::put_back_at_login_is_set());
    EXPECT_FALSE(fs::exists(data_folder::proxy_record_file(data_)));
  }

  // WinINet sees the listener with the proxy flag, and neither an automatic configuration nor
  // automatic detection over it.
  void expect_ours() {
    EXPECT_EQ(read_value(L"ProxyServer"), text(product::kListenerWide));
    EXPECT_TRUE(platform::system_proxy_is_ours());
    std::optional<Seen> seen = reader_.ask();
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->flags & (PROXY_TYPE_PROXY | PROXY_TYPE_AUTO_PROXY_URL | PROXY_TYPE_AUTO_DETECT),
              static_cast<DWORD>(PROXY_TYPE_PROXY))
        << *seen;
    EXPECT_EQ(seen->server, product::kListener);
    EXPECT_EQ(seen->bypass, platform::narrow(kBypass));
    EXPECT_TRUE(platform::put_back_at_login_is_set());
    std::optional<Value> entry = run_once_entry();
    ASSERT_TRUE(entry.has_value());
    const std::wstring command(reinterpret_cast<const wchar_t*>(entry->bytes.data()));
    EXPECT_EQ(command, L"\"" + platform::executable_path()->wstring() + L"\" --restore-proxy");
  }

  test::TempDir tmp_;
  HostEnv env_ = test::test_env(tmp_.path());
  const fs::path data_ = test::data_dir(env_);
  AppState state_;
  std::unique_ptr<CommandBridge> bridge_;
  WinInetReader reader_;
  Seen users_seen_;
  const std::pair<const wchar_t*, std::optional<Value>> users_own_[4] = {
      {L"ProxyEnable", dword(1)},
      {L"ProxyServer", text(L"corp.example:3128")},
      {L"ProxyOverride", std::nullopt},
      {L"AutoConfigURL", text(L"http://wpad.corp.example/proxy.pac")},
  };
};

TEST_F(RegistryKeeperTest, TheUsersOwnSettingsComeBackAfterTheSwitchAndAfterACrash) {
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(set(true));
    expect_ours();
  }
  ASSERT_TRUE(set(false));
  expect_users_own();

  // On, then the host and its engine gone: the next start puts the settings back.
  ASSERT_TRUE(set(true));
  expect_ours();
  AppState later;
  ASSERT_TRUE(start_up(later, env_).ok());
  expect_users_own();
  EXPECT_FALSE(later.proxy_enabled());
}

// A record that an earlier version of the program made holds the four registry values and not
// the connection's flags; it is put back all the same.
TEST_F(RegistryKeeperTest, AnEarlierVersionsRecordIsPutBack) {
  ASSERT_TRUE(set(true));
  expect_ours();
  std::istringstream lines(test::read_file(data_folder::proxy_record_file(data_)));
  std::string earlier;
  for (std::string line; std::getline(lines, line);) {
    for (const auto& [name, value] : users_own_) {
      if (line.starts_with(platform::narrow(name) + " ")) earlier += line + "\n";
    }
  }
  ASSERT_EQ(std::count(earlier.begin(), earlier.end(), '\n'), 4);
  test::write_file(data_folder::proxy_record_file(data_), earlier);
  ASSERT_TRUE(set(false));
  expect_users_own();
}

// A start repairs only what this program's switch left: the listener's address set with
// neither a record nor the RunOnce entry is another program's and stays; with the entry left
// behind, it is switched off.
TEST_F(RegistryKeeperTest, TheStartRepairsOnlyWhatThisProgramLeft) {
  for (bool entry : {false, true}) {
    SCOPED_TRACE(entry ? "the RunOnce entry left" : "no trace of ours");
    ASSERT_TRUE(platform::write_system_proxy(true).ok());
    ASSERT_TRUE(platform::set_put_back_at_login(entry).ok());
    EXPECT_EQ(platform::put_back_at_login_is_set(), entry);
    AppState later;
    ASSERT_TRUE(start_up(later, env_).ok());
    EXPECT_EQ(platform::system_proxy_is_ours(), !entry);
    EXPECT_FALSE(platform::put_back_at_login_is_set());
  }
  set_users_own();
}

// A record damaged by a line appended to it: the next start switches the proxy off, keeps the
// record aside, removes the RunOnce entry, and its status tells the page.
TEST_F(RegistryKeeperTest, ADamagedRecordIsKeptAsideAndTheProxySwitchedOff) {
  ASSERT_TRUE(set(true));
  expect_ours();
  const fs::path record = data_folder::proxy_record_file(data_);
  test::write_file(record, test::read_file(record) + "engine: the listener is up\n");
  AppState later;
  ASSERT_TRUE(start_up(later, env_).ok());
  EXPECT_FALSE(platform::system_proxy_is_ours());
  EXPECT_EQ(read_value(L"ProxyEnable"), dword(0));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_TRUE(fs::exists(data_folder::damaged_proxy_record_file(data_)));
  EXPECT_FALSE(run_once_entry().has_value());
  EXPECT_NE(
      test::call(*test::bridge_for(later, env_), "status").json.find("proxy-before.damaged.txt"),
      std::string::npos);
  set_users_own();
}

// HKEY_CURRENT_USER is redirected to a private key whose "Internet Settings" only grants
// reading, so opening it for all access is refused by the registry itself.
class RefusingRegistry {
 public:
  RefusingRegistry() {
    const std::wstring root = L"Software\\KestravaTest\\Refusing";
    RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str());
    HKEY settings = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, (root + L"\\" + kKey).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, &settings, nullptr);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;KR;;;WD)", SDDL_REVISION_1, &sd,
                                                         nullptr);
    protected_ = RegSetKeySecurity(settings, DACL_SECURITY_INFORMATION, sd) == ERROR_SUCCESS;
    LocalFree(sd);
    RegCloseKey(settings);
    RegOpenKeyExW(HKEY_CURRENT_USER, root.c_str(), 0, KEY_ALL_ACCESS, &root_);
    redirected_ = RegOverridePredefKey(HKEY_CURRENT_USER, root_) == ERROR_SUCCESS;
  }
  ~RefusingRegistry() {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root_);
  }
  bool ready() const { return protected_ && redirected_; }

 private:
  HKEY root_ = nullptr;
  bool protected_ = false;
  bool redirected_ = false;
};

TEST_F(RegistryProxyTest, RefusedWriteIsReportedAndTheFlagKeepsItsValue) {
  ASSERT_TRUE(set(true).ok);
  std::string error;
  {
    RefusingRegistry refusing;
    ASSERT_TRUE(refusing.ready());
    Status direct = platform::write_system_proxy(false);
    ASSERT_FALSE(direct.ok());
    error = direct.message();
    test::Answer refused = set(false);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json, nlohmann::json(error).dump());
  }
  RecordProperty("refused_text", error);
  const std::string suffix = " (os error 5)";
  ASSERT_GT(error.size(), suffix.size() + 1);
  EXPECT_EQ(error.substr(error.size() - suffix.size()), suffix);
  EXPECT_NE(error.front(), ' ');
  EXPECT_EQ(test::call(*bridge_, "status").json,
            R"({"running":false,"proxy_enabled":true,"local_socks":null,"local_http":null})");
  EXPECT_EQ(read_value(L"ProxyEnable"), dword(1));
}

}  // namespace
}  // namespace kestrava
