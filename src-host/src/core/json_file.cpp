#include "core/json_file.h"

#include <fstream>

#include "platform/files.h"

namespace kestrava {

Status write_json_file(const std::filesystem::path& file, const nlohmann::json& value) {
  return platform::replace_file_atomically(
      file, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::json read_json_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(in, nullptr, false);
}

}  // namespace kestrava
