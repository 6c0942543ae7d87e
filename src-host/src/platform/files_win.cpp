#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/system_error.h"

namespace kestrava::platform {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace

std::optional<std::string> create_private_dirs(const fs::path& dir) {
  if (metadata_readable(dir)) return std::nullopt;
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (!partial.has_relative_path() || metadata_readable(partial)) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return last_system_error_text();
    }
  }
  return std::nullopt;
}

std::optional<std::string> write_whole_file(const fs::path& file, std::string_view bytes) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return last_system_error_text();
  std::optional<std::string> error;
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) {
      error = last_system_error_text();
      break;
    }
    if (written == 0) {
      error = "failed to write whole buffer";
      break;
    }
    bytes.remove_prefix(written);
  }
  CloseHandle(handle);
  return error;
}

}  // namespace kestrava::platform
