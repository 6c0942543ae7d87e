#include "core/lifecycle.h"

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/data_folder.h"
#include "core/engine_controller.h"
#include "core/engine_output.h"
#include "core/engine_record.h"
#include "core/engine_start.h"
#include "core/json_file.h"
#include "core/proxy_keeper.h"
#include "core/settings.h"
#include "platform/detached_thread.h"
#include "platform/files.h"
#include "platform/login_start.h"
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
  const nlohmann::json document = read_json_file(config);
  state.adopt_engine(
      *earlier, [config] { platform::remove_if_present(config); }, route_final(document),
      controller_of(document));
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
  if (!data) {
    (void)platform::set_start_at_login(false);
    return platform::set_put_back_at_login(false);
  }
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
  if (Status s = platform::set_start_at_login(false); !s.ok()) return s;
  return platform::set_put_back_at_login(false);
}

namespace {

// The attempts within the policy's window, shared by every end the watch hears.
struct Restarts {
  std::mutex mu;
  std::deque<std::chrono::steady_clock::time_point> attempts;

  // The number of the next attempt, or 0 when the bound is reached.
  int take(const RestartPolicy& policy) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mu);
    while (!attempts.empty() && now - attempts.front() >= policy.window) attempts.pop_front();
    if (static_cast<int>(attempts.size()) >= policy.bound) return 0;
    attempts.push_back(now);
    return static_cast<int>(attempts.size());
  }
};

// The end stands: the proxy goes back, then `changed` hears it.
void end_stands(AppState& state, const HostEnv& env,
                const std::function<void(StateChange)>& changed) {
  (void)noting_damaged_record(state, env,
                              [&] { return state.put_proxy_back(env.switch_system_proxy); });
  if (changed) changed(StateChange::kEngineEnded);
}

}  // namespace

void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed,
                std::function<void(const EngineNews&)> news, RestartPolicy policy) {
  auto restarts = std::make_shared<Restarts>();
  // Each wait and attempt of one end, until an engine runs, the document is gone (a stop, the
  // quit) or the bound is reached.
  auto restart = [&state, env, changed, news, policy, restarts](std::string document) {
    std::string reason = state.end_reason();
    while (const int attempt = restarts->take(policy)) {
      if (news) news({EngineNews::kRestarting, attempt, reason});
      std::this_thread::sleep_for(policy.first_wait * (1 << (attempt - 1)));
      if (state.document_to_restart() != document) {
        state.set_restarting(false);
        return;
      }
      Status started = start_engine(state, env, document);
      if (started.ok()) {
        state.set_restarting(false);
        if (news) news({EngineNews::kRestarted, attempt, {}});
        return;
      }
      reason = started.message();
    }
    state.forget_document();
    // The end stands: told in the engine's own words when it had any.
    const std::optional<fs::path> data = env.data_dir();
    state.set_end_reason(
        data ? ended_with_complaints(data_folder::engine_output_file(*data), reason) : reason);
    state.set_restarting(false);
    end_stands(state, env, changed);
  };
  state.on_change([&state, env, changed, restart](StateChange change) {
    if (change != StateChange::kEngineEnded) {
      if (changed) changed(change);
      return;
    }
    std::string document = state.document_to_restart();
    if (document.empty()) {
      end_stands(state, env, changed);
      return;
    }
    state.set_restarting(true);
    // The waits run apart from the platform's thread that reported the end.
    if (!platform::run_detached([restart, document] { restart(document); })) restart(document);
  });
}

Status align_login_entry(const HostEnv& env) {
  const std::optional<fs::path> data = env.data_dir();
  if (!data) return Status::OK();
  return platform::set_start_at_login(read_settings(*data).start_at_login);
}

Status quit_host(AppState& state, const HostEnv& env) {
  if (const std::optional<fs::path> data = env.data_dir()) {
    const bool connected = state.engine_running() || state.restarting();
    std::string node = connected ? state.engine_node() : std::string();
    // Between an end and its restart no engine is recorded: the document names the node.
    if (connected && node.empty()) {
      node = route_final(nlohmann::json::parse(state.document_to_restart(), nullptr, false));
    }
    (void)write_last_session(*data, {connected, std::move(node)});
  }
  state.quit();
  return noting_damaged_record(state, env,
                               [&] { return state.put_proxy_back(env.switch_system_proxy); });
}

}  // namespace kestrava
