#include "platform/files.h"

#include <windows.h>

#include <algorithm>

#include "platform/system_error.h"
#include "platform/win_handles.h"

namespace kestrava::platform {

namespace fs = std::filesystem;

namespace {

bool metadata_readable(const fs::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  return GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
}

}  // namespace

Status create_private_dirs(const fs::path& dir) {
  if (metadata_readable(dir)) return Status::OK();
  fs::path partial;
  for (const fs::path& part : dir) {
    partial /= part;
    if (!partial.has_relative_path() || metadata_readable(partial)) continue;
    if (!CreateDirectoryW(partial.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return Status::Error(last_system_error_text());
    }
  }
  return Status::OK();
}

namespace {

Status write_to(const fs::path& file, std::string_view bytes, bool flush) {
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) return Status::Error(last_system_error_text());
  while (!bytes.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(handle.get(), bytes.data(), chunk, &written, nullptr)) {
      return Status::Error(last_system_error_text());
    }
    if (written == 0) return Status::Error("failed to write whole buffer");
    bytes.remove_prefix(written);
  }
  if (flush && !FlushFileBuffers(handle.get())) return Status::Error(last_system_error_text());
  return Status::OK();
}

}  // namespace

Status write_whole_file(const fs::path& file, std::string_view bytes) {
  return write_to(file, bytes, false);
}

Status replace_file_atomically(const fs::path& file, std::string_view bytes) {
  fs::path temporary = file;
  temporary += L".tmp";
  Status written = write_to(temporary, bytes, true);
  if (written.ok() && !MoveFileExW(temporary.c_str(), file.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    written = Status::Error(last_system_error_text());
  }
  if (!written.ok()) DeleteFileW(temporary.c_str());
  return written;
}

}  // namespace kestrava::platform
