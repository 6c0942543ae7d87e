#include "temp_dir.h"

#include <fstream>
#include <random>
#include <vector>

namespace kestrava::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device random;
  path_ = fs::temp_directory_path() /
          ("kestrava-test-" + std::to_string(random()) + "-" + std::to_string(random()));
  fs::create_directories(path_);
}

// Each entry is tried once, children before their folder; what cannot be removed stays. A
// file that a process still holds open on Windows cannot be removed, and the standard
// library's remove_all of MinGW then tries again for ever.
TempDir::~TempDir() {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) fs::remove(*entry, ec);
  fs::remove(path_, ec);
}

fs::path TempDir::write(const std::string& name, const std::string& content) const {
  const fs::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << content;
  return file;
}

}  // namespace kestrava::test
