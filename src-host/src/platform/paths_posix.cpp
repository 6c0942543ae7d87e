#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace kestrava::platform {

namespace fs = std::filesystem;

const char* engine_file_name() { return "sing-box"; }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  // A program replaced while it runs (a package upgrade) reads as "<path> (deleted)": the
  // path names the program installed there now. A file whose own name ends so is itself.
  const std::string text = exe.native();
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted) && !fs::equivalent(exe, "/proc/self/exe", ec))
    return fs::path(text.substr(0, text.size() - kDeleted.size()));
  return exe;
}

std::optional<fs::path> executable_dir() {
  std::optional<fs::path> exe = executable_path();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

std::vector<fs::path> program_search_dirs() {
  std::vector<fs::path> dirs;
  if (auto exe = executable_dir()) dirs.push_back(*exe);
  dirs.emplace_back("/usr/local/bin");
  dirs.emplace_back("/usr/bin");
  dirs.emplace_back("/bin");
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries(path);
    for (std::string entry; std::getline(entries, entry, ':');) {
      // Empty and relative entries name the current folder, which is not searched.
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    }
  }
  return dirs;
}

namespace {

std::optional<fs::path> home_dir() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_data_root() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace kestrava::platform
