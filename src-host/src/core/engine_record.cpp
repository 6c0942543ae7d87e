#include "core/engine_record.h"

#include <system_error>

#include "base/data_folder.h"
#include "core/json_file.h"
#include "platform/paths.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

// The program as the system names the file a process runs: absolute, links resolved.
fs::path running_path(const fs::path& program) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(program, ec);
  return ec ? program : resolved;
}

}  // namespace

// engine.json: {"pid":..,"start_time":..,"boot":"..","program":"<path>","config":"<path>"}
void keep_engine_record(const fs::path& data, const fs::path& program,
                        const platform::ProcessIdentity& who) {
  const nlohmann::json record = {
      {"pid", who.pid},
      {"start_time", who.start_time},
      {"boot", platform::boot_identity()},
      {"program", platform::path_to_utf8(running_path(program))},
      {"config", platform::path_to_utf8(data_folder::config_file(data))}};
  (void)write_json_file(data_folder::engine_record_file(data), record);
}

std::optional<platform::ProcessIdentity> recorded_engine(const fs::path& data) {
  const nlohmann::json record = read_json_file(data_folder::engine_record_file(data));
  auto member = [&record](const char* key) {
    return record.is_object() && record.contains(key) ? record.at(key) : nlohmann::json();
  };
  const nlohmann::json pid = member("pid"), start_time = member("start_time"),
                       boot = member("boot"), program = member("program"),
                       config = member("config");
  if (!pid.is_number_integer() || !start_time.is_number_unsigned() || !program.is_string() ||
      config != platform::path_to_utf8(data_folder::config_file(data)) ||
      boot != platform::boot_identity()) {
    return std::nullopt;
  }
  const std::optional<fs::path> running = platform::process_executable(pid.get<long>());
  if (!running || *running != platform::path_from_utf8(program.get<std::string>())) {
    return std::nullopt;
  }
  const platform::ProcessIdentity who{pid.get<long>(), start_time.get<std::uint64_t>()};
  if (!platform::still_runs(who)) return std::nullopt;
  return who;
}

}  // namespace kestrava
