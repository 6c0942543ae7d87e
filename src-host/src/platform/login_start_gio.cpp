#include "platform/login_start.h"

#include <gio/gio.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/product.h"
#include "platform/command_line.h"
#include "platform/desktop_entry.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrava::platform {

namespace {

std::filesystem::path login_entry() {
  return path_from_utf8(g_get_user_config_dir()) / "autostart" /
         (std::string(product::kIdentifier) + ".desktop");
}

}  // namespace

Status set_start_at_login(bool present) {
  const std::filesystem::path entry = login_entry();
  std::error_code ec;
  if (!present) {
    std::filesystem::remove(entry, ec);
    if (ec) return Status::Error("remove " + entry.string() + ": " + ec.message());
    return Status::OK();
  }
  std::optional<std::filesystem::path> program = executable_path();
  if (!program) return Status::Error("the program's own path is unknown");
  const std::string program_text = path_to_utf8(*program);
  if (!g_utf8_validate(program_text.data(), static_cast<gssize>(program_text.size()), nullptr))
    return Status::Error("the program's path is not UTF-8 text, which a log-in entry cannot name");
  std::filesystem::create_directories(entry.parent_path(), ec);
  const std::string text = std::string("[Desktop Entry]\n") +
                           "Type=Application\n"
                           "Name=Kestrava Desktop\n"
                           "Exec=" +
                           desktop_exec_word(program_text) + " " + kHiddenArgument +
                           "\n"
                           "NoDisplay=true\n"
                           "X-GNOME-Autostart-enabled=true\n";
  return replace_file_atomically(entry, text).prefixed("write " + entry.string());
}

bool start_at_login_is_set() {
  std::error_code ec;
  return std::filesystem::exists(login_entry(), ec);
}

bool network_available() {
  // The default monitor is the process's own and lives as long as it does.
  return g_network_monitor_get_network_available(g_network_monitor_get_default()) != FALSE;
}

}  // namespace kestrava::platform
