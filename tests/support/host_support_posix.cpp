#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "base/product.h"
#include "host_support.h"

namespace kestrava::test {

namespace {

char process_state(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Not an iterator: a process collected between the open and the read makes the read fail,
  // which libstdc++'s file buffer throws and only the stream's own operators catch.
  std::ostringstream text;
  text << stat.rdbuf();
  const std::string content = text.str();
  auto close = content.rfind(')');
  return close == std::string::npos || close + 2 >= content.size() ? '\0' : content[close + 2];
}

}  // namespace

bool process_running(long pid) {
  char state = process_state(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

bool process_gone(long pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

void prepare_test_process() {
  // GSettings writes go to a keyfile of this process's own, never to the user's desktop.
  // A test run with KESTRAVA_TEST_OWN_STORE set has chosen its store and folders itself.
  static TempDir settings_home;
  const bool own_store = getenv("KESTRAVA_TEST_OWN_STORE") != nullptr;
  setenv("GSETTINGS_BACKEND", "keyfile", own_store ? 0 : 1);
  setenv("XDG_CONFIG_HOME", (settings_home.path() / "config").c_str(), own_store ? 0 : 1);
  setenv("XDG_DATA_HOME", (settings_home.path() / "data").c_str(), 1);
}

bool login_entry_present() {
  const char* config = getenv("XDG_CONFIG_HOME");
  return config != nullptr &&
         fs::exists(fs::path(config) / "autostart" /
                    (std::string(product::kIdentifier) + "-restore-proxy.desktop"));
}

std::string start_at_login_command() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config == nullptr) return {};
  std::ifstream in(fs::path(config) / "autostart" /
                   (std::string(product::kIdentifier) + ".desktop"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Exec=", 0) == 0) return line.substr(5);
  }
  return {};
}

}  // namespace kestrava::test
