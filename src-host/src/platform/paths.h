// Where this platform keeps the things the host looks for.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrava::platform {

// "sing-box.exe" on Windows, "sing-box" elsewhere.
const char* engine_file_name();

// The running executable, and the folder that holds it, if they can be determined. A
// program replaced while it runs is named by its path, where its replacement now lies.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

// Folders searched for a bare program name, in order: the executable's folder, the
// system folders, then each absolute folder of PATH. The current folder is never among them.
std::vector<std::filesystem::path> program_search_dirs();

// The per-user local application-data folder (FOLDERID_LocalAppData; $XDG_DATA_HOME
// or ~/.local/share), or nothing when it cannot be resolved.
std::optional<std::filesystem::path> local_data_root();

// UTF-8 text <-> path, the same on every platform.
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);

}  // namespace kestrava::platform
