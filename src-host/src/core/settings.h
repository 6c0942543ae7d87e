// The user's choices kept between runs (data_folder::settings_file), and the record of how the
// last run ended (data_folder::last_session_file), which the next start connects again from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/status.h"

namespace kestrava {

struct Settings {
  // The log-in entry (platform/login_start.h) exists exactly while this is on.
  bool start_at_login = false;
  // At start, the page connects to the node the last run ended connected through.
  bool auto_connect = false;
};

// The settings in `data`; both off when the file is missing, damaged, or a member is not a
// boolean.
Settings read_settings(const std::filesystem::path& data);
Status write_settings(const std::filesystem::path& data, const Settings& settings);

// What a run leaves for the next: written by the quit (a log-off and a reboot quit too), so a
// crash leaves the record of the run before.
struct LastSession {
  bool connected = false;
  // What the engine routed through (its route.final), as the page's choice named it.
  std::string node;
};

Status write_last_session(const std::filesystem::path& data, const LastSession& session);

// The node to connect to again: the last run ended connected through it. Nothing when it ended
// disconnected, named no node, or left no readable record.
std::optional<std::string> node_to_resume(const std::filesystem::path& data);

}  // namespace kestrava
