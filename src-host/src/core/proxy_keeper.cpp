#include "core/proxy_keeper.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/data_folder.h"
#include "platform/files.h"
#include "platform/system_proxy.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The settings back as the record has them, then the record gone; without one, plain off.
Status put_back(const fs::path& record) {
  std::optional<std::string> captured = read_record(record);
  if (!captured) return platform::write_system_proxy(false);
  if (Status s = platform::put_back_system_proxy(*captured); !s.ok()) return s;
  platform::remove_if_present(record);
  return Status::OK();
}

}  // namespace

Status switch_system_proxy(const fs::path& data, bool enable) {
  const fs::path record = data_folder::proxy_record_file(data);
  if (!enable) {
    // With nothing recorded, settings that do not point at the listener are the user's own
    // and the switch is already off: a late switch-off (the page's, after the host itself put
    // the settings back when its engine ended) must not replace them with "off".
    const bool leave_alone = !read_record(record) && !platform::system_proxy_is_ours();
    if (!leave_alone) {
      if (Status s = put_back(record); !s.ok()) return s;
    }
    return platform::set_put_back_at_login(false);
  }
  if (!platform::system_proxy_is_ours()) {
    Result<std::string> captured = platform::capture_system_proxy();
    if (!captured.ok()) return captured.status();
    if (Status s = platform::create_private_dirs(data); !s.ok()) return s;
    if (Status s = platform::replace_file_atomically(record, *captured); !s.ok()) {
      return s.prefixed("record the proxy settings");
    }
  }
  if (Status s = platform::write_system_proxy(true); !s.ok()) return s;
  return platform::set_put_back_at_login(true);
}

Status put_back_user_proxy(const fs::path& data) {
  const fs::path record = data_folder::proxy_record_file(data);
  if (platform::system_proxy_is_ours()) {
    if (Status s = put_back(record); !s.ok()) return s;
  } else {
    platform::remove_if_present(record);
  }
  return platform::set_put_back_at_login(false);
}

}  // namespace kestrava
