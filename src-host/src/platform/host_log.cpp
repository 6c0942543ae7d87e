#include "platform/host_log.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "base/data_folder.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace kestrava::platform {

namespace fs = std::filesystem;

namespace {

// Enough for thousands of failures; the log of a run stops growing once it has reached it.
constexpr std::uintmax_t kLogBound = 256 * 1024;

std::optional<fs::path> log_path() {
  const std::optional<fs::path> root = local_data_root();
  if (!root) return std::nullopt;
  return data_folder::log_file(data_folder::in(*root));
}

// UTC, to the second: "2026-12-17 17:21:19".
std::string now_text() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss time(now - day);
  char text[32] = {};
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02ld:%02ld:%02lld",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}

}  // namespace

void begin_host_log() {
  const std::optional<fs::path> file = log_path();
  if (!file) return;
  std::error_code ec;
  fs::rename(*file, data_folder::previous_log_file(file->parent_path()), ec);
}

void tell_caller(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

void log_message(std::string_view message) {
  tell_caller(message);
  const std::string line = now_text() + " " + std::string(message) + "\n";
  const std::optional<fs::path> file = log_path();
  if (!file || !create_private_dirs(file->parent_path()).ok()) return;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(*file, ec);
  if (!ec && size >= kLogBound) return;
  // Appended whole in one write, so that lines from two threads never interleave.
  std::ofstream out(*file, std::ios::binary | std::ios::app);
  out << line << std::flush;
}

}  // namespace kestrava::platform
