#include "core/lifecycle.h"

#include <chrono>
#include <string>
#include <utility>

#include "base/data_folder.h"
#include "core/engine_record.h"
#include "core/engine_start.h"
#include "core/json_file.h"
#include "core/proxy_keeper.h"
#include "platform/files.h"
#include "platform/system_proxy.h"

namespace kestrava {

namespace fs = std::filesystem;

namespace {

// How long the uninstall waits for an earlier process's engine to be gone once it has been
// told to end: a killed process is gone well within it, even on a loaded machine.
constexpr std::chrono::milliseconds kEarlierEngineEndWait{5000};

std::string damaged_record_notice(const fs::path& data) {
  return kDamagedRecordNotice + data_folder::damaged_proxy_record_file(data).filename().string();
}

}  // namespace

Status noting_damaged_record(AppState& state, const HostEnv& env,
                             const std::function<Status()>& put_back) {
  const std::optional<fs::path> data = env.data_dir();
  if (!data) return put_back();
  const auto before = damaged_record_stamp(*data);
  Status result = put_back();
  const auto after = damaged_record_stamp(*data);
  if (after && after != before) state.set_notice(damaged_record_notice(*data));
  return result;
}

Status start_up(AppState& state, const HostEnv& env) {
  const std::optional<fs::path> data = env.data_dir();
  if (!data) return Status::OK();
  const std::optional<platform::ProcessIdentity> earlier = recorded_engine(*data);
  if (!earlier) {
    platform::remove_if_present(data_folder::config_file(*data));
    Result<PutBack> repaired = repair_user_proxy(*data);
    if (repaired.ok() && *repaired == PutBack::kDamagedRecordSetAside) {
      state.set_notice(damaged_record_notice(*data));
    }
    return repaired.status();
  }
  const fs::path config = data_folder::config_file(*data);
  state.adopt_engine(
      *earlier, [config] { platform::remove_if_present(config); },
      route_final(read_json_file(config)));
  state.set_proxy_enabled(platform::system_proxy_is_ours());
  return Status::OK();
}

Status put_back_stale_proxy(const HostEnv& env) {
  const std::optional<fs::path> data = env.data_dir();
  if (!data || recorded_engine(*data)) return Status::OK();
  return put_back_user_proxy(*data).status();
}

Status end_before_uninstall(const HostEnv& env) {
  const std::optional<fs::path> data = env.data_dir();
  if (!data) return platform::set_put_back_at_login(false);
  if (const std::optional<platform::ProcessIdentity> earlier = recorded_engine(*data)) {
    (void)platform::terminate_if_same(*earlier);
    if (!platform::wait_until_ended(*earlier, kEarlierEngineEndWait)) {
      return Status::Error("the engine (pid " + std::to_string(earlier->pid) +
                           ") is still running");
    }
  }
  platform::remove_if_present(data_folder::config_file(*data));
  if (Result<PutBack> put_back = put_back_user_proxy(*data); !put_back.ok()) {
    return put_back.status();
  }
  return platform::set_put_back_at_login(false);
}

void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed) {
  state.on_change([&state, env = std::move(env), changed = std::move(changed)](StateChange change) {
    // The put-back reports kProxySwitched on this same thread, before the end is passed on.
    if (change == StateChange::kEngineEnded) {
      (void)noting_damaged_record(state, env,
                                  [&] { return state.put_proxy_back(env.switch_system_proxy); });
    }
    if (changed) changed(change);
  });
}

Status quit_host(AppState& state, const HostEnv& env) {
  state.quit();
  return noting_damaged_record(state, env,
                               [&] { return state.put_proxy_back(env.switch_system_proxy); });
}

}  // namespace kestrava
