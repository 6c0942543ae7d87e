#include "core/proxy_keeper.h"

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "base/data_folder.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "platform/host_log.h"
#include "platform/system_proxy.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

// A put-back takes a moment (the store saves and is read back); a holder that keeps the lock
// this long has hung, and the caller is told so rather than kept waiting.
constexpr std::chrono::seconds kLockWait{10};

Result<platform::FileLock> lock_record(const fs::path& data) {
  if (Status s = platform::create_private_dirs(data); !s.ok()) {
    return s.prefixed("create " + data.string());
  }
  return platform::FileLock::take(data_folder::proxy_lock_file(data), kLockWait);
}

std::optional<std::string> read_record(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The record that cannot be read goes aside, replacing one an earlier damage left, so that
// later put-backs no longer trip over it and the user still has what was in it.
Status set_damaged_record_aside(const fs::path& data, const Status& why) {
  const fs::path record = data_folder::proxy_record_file(data);
  const fs::path aside = data_folder::damaged_proxy_record_file(data);
  std::error_code ec;
  fs::rename(record, aside, ec);
  if (ec) return Status::Error("keep the damaged proxy record aside: " + ec.message());
  platform::log_message("the recorded proxy settings could not be read (" + why.message() +
                        "): the system proxy was switched off and the record kept as " +
                        aside.string());
  return Status::OK();
}

// Under the lock: the record written back and removed; one that cannot be read is replaced by
// a plain switch-off and kept aside. `without_record` says what happens when there is none.
enum class WithoutRecord { kSwitchOff, kLeave };
Result<PutBack> put_back_record(const fs::path& data, WithoutRecord without_record) {
  const fs::path record = data_folder::proxy_record_file(data);
  std::optional<std::string> captured = read_record(record);
  if (!captured) {
    if (without_record == WithoutRecord::kLeave) return PutBack::kDone;
    if (Status s = platform::write_system_proxy(false); !s.ok()) return s;
    return PutBack::kDone;
  }
  if (Status damaged = platform::check_system_proxy_record(*captured); !damaged.ok()) {
    if (platform::system_proxy_is_ours()) {
      if (Status s = platform::write_system_proxy(false); !s.ok()) return s;
    }
    if (Status s = set_damaged_record_aside(data, damaged); !s.ok()) return s;
    return PutBack::kDamagedRecordSetAside;
  }
  if (Status s = platform::put_back_system_proxy(*captured); !s.ok()) return s;
  platform::remove_if_present(record);
  return PutBack::kDone;
}

// Under the lock: put_back_user_proxy.
Result<PutBack> put_back_locked(const fs::path& data) {
  Result<PutBack> done = PutBack::kDone;
  if (platform::system_proxy_is_ours()) {
    done = put_back_record(data, WithoutRecord::kSwitchOff);
    if (!done.ok()) return done;
  } else {
    platform::remove_if_present(data_folder::proxy_record_file(data));
  }
  if (Status s = platform::set_put_back_at_login(false); !s.ok()) return s;
  return done;
}

// Under the lock. The settings may be half-written when the switch fails (the read-back of
// what was written differs, a store kept only some keys, the log-in entry could not be added):
// they are put back as recorded whether or not they point at the listener now.
Status switch_on_locked(const fs::path& data) {
  const fs::path record = data_folder::proxy_record_file(data);
  if (!platform::system_proxy_is_ours()) {
    Result<std::string> captured = platform::capture_system_proxy();
    if (!captured.ok()) return captured.status();
    if (Status s = platform::replace_file_atomically(record, *captured); !s.ok()) {
      return s.prefixed("record the proxy settings");
    }
  }
  Status on = platform::write_system_proxy(true);
  if (on.ok()) on = platform::set_put_back_at_login(true);
  if (on.ok()) return on;
  Result<PutBack> undone = put_back_record(data, WithoutRecord::kLeave);
  Status entry = platform::set_put_back_at_login(false);
  if (!undone.ok()) {
    return Status::Error(on.message() +
                         "; the settings could not be put back as they were: " + undone.message());
  }
  if (!entry.ok()) return Status::Error(on.message() + "; " + entry.message());
  return on;
}

}  // namespace

Status switch_system_proxy(const fs::path& data, bool enable) {
  Result<platform::FileLock> lock = lock_record(data);
  if (!lock.ok()) return lock.status();
  if (enable) return switch_on_locked(data);
  return put_back_locked(data).status();
}

Result<PutBack> put_back_user_proxy(const fs::path& data) {
  Result<platform::FileLock> lock = lock_record(data);
  if (!lock.ok()) return lock.status();
  return put_back_locked(data);
}

Result<PutBack> repair_user_proxy(const fs::path& data) {
  Result<platform::FileLock> lock = lock_record(data);
  if (!lock.ok()) return lock.status();
  std::error_code ec;
  const bool recorded = fs::exists(data_folder::proxy_record_file(data), ec);
  if (!recorded && !platform::put_back_at_login_is_set()) return PutBack::kDone;
  return put_back_locked(data);
}

std::optional<fs::file_time_type> damaged_record_stamp(const fs::path& data) {
  std::error_code ec;
  const fs::file_time_type stamp =
      fs::last_write_time(data_folder::damaged_proxy_record_file(data), ec);
  if (ec) return std::nullopt;
  return stamp;
}

}  // namespace kestrava
