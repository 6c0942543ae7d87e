// A fresh folder below the system's temporary folder, removed (as far as possible) with the
// object. Shared by every native test.
#pragma once

#include <filesystem>
#include <string>

namespace kestrava::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to the file `name` inside the folder and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

}  // namespace kestrava::test
