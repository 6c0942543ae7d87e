// The program's life around its commands: what start-up finds and repairs, the watch over
// the engine's own end, and the quit. One vocabulary throughout:
//   put back  the user's own proxy settings written again as they were before the switch
//             pointed them at the engine (proxy_keeper.h)
//   ended     the engine's end by itself: a crash, a kill from outside (never a stop)
//   take over an engine that an earlier process of this program started, and that still
//             runs, becomes this process's engine
//   quit      the end of this process: its engine stopped, the settings put back, exit 0
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"

namespace kestrava {

// The notice after a record of the user's settings could not be read, followed by the name of
// the file it was kept as.
inline constexpr const char* kDamagedRecordNotice =
    "代理设置记录已损坏：已关闭系统代理，原记录另存为 ";

// Runs `put_back` (a switch that may put the user's settings back) and passes on its status.
// When it kept a damaged record aside, `state` takes the notice that says so
// (AppState::set_notice). Without a data folder it only runs `put_back`.
Status noting_damaged_record(AppState& state, const HostEnv& env,
                             const std::function<Status()>& put_back);

// At start-up, before any command can come. When no engine of an earlier process of this
// program still runs: the configuration such a process left goes, and settings that still
// point at the listener are put back as the user had them, when this program left a trace of
// its switch (repair_user_proxy). A record that could not be read leaves `state` the notice
// that tells the user so (kDamagedRecordNotice). When an engine still runs, `state` takes it
// over, with the proxy flag as the settings are (on while they point at the listener). Fails
// with the put-back's error; the rest happens all the same. Nothing without a data folder.
Status start_up(AppState& state, const HostEnv& env);

// At log-in (the log-in entry's --restore-proxy), in a process that carries no engine:
// settings left pointing at the listener are put back, unless an engine of an earlier process
// still runs (it carries them). A record that could not be read is logged and counts as done
// (the proxy is off). Nothing without a data folder.
Status put_back_stale_proxy(const HostEnv& env);

// Before the uninstaller removes the program (kBeforeUninstallArgument), in a process that
// carries no engine, once any copy that runs has quit: an engine of an earlier process that
// still runs is ended (only the process the engine record names, the same check as a take
// over) and waited for, bounded, and its configuration goes; then the settings are put back as
// put_back_stale_proxy puts them back when no engine runs, and the log-in entry goes, since
// the program it names is about to be removed, and so does the entry that starts it at log-in.
// Fails when the engine still runs at the bound or with the put-back's error; the proxy record is
// then kept. Without a data folder only the log-in entry goes.
Status end_before_uninstall(const HostEnv& env);

// How often and how soon an engine that ended by itself is started again.
struct RestartPolicy {
  // Attempts within `window`; past it the host gives up.
  int bound = 3;
  std::chrono::milliseconds window{60000};
  // The wait before the first attempt in the window, doubled for each one after it.
  std::chrono::milliseconds first_wait{500};
};

// What the watch tells of an engine started again; any thread, no lock held.
struct EngineNews {
  enum Kind { kRestarting, kRestarted };
  Kind kind = kRestarting;
  // 1 for the first attempt within the policy's window.
  int attempt = 0;
  // kRestarting: how the engine ended, or why the attempt before failed.
  std::string reason;
};

// From now on `changed` hears every change of `state` (AppState::on_change: any thread, no
// lock held).
//
// An engine that the page started (AppState::document_to_restart) and that ended by itself is
// started again with the same document on a thread of its own, within `policy`: `news` hears
// kRestarting before each wait and attempt (AppState::restarting says so meanwhile, and the
// system proxy is left pointing at the listener the new engine takes), and kRestarted once one
// runs. A stop or the quit meanwhile ends the attempts. When the bound is reached, or there was
// nothing to start again, the end stands: AppState::end_reason says why (past the bound, in the
// engine's own last complaints when it wrote any: ended_with_complaints), the system proxy, if
// the switch had it on, is put back as switching off puts it back, so that it never points at
// a listener that is gone; `changed` hears kProxySwitched for that, then kEngineEnded.
void watch_host(AppState& state, HostEnv env, std::function<void(StateChange)> changed,
                std::function<void(const EngineNews&)> news = nullptr, RestartPolicy policy = {});

// At start-up: the log-in entry is made to agree with the settings (written again while the
// setting is on, so that it names this program; removed while it is off). Nothing without a
// data folder.
Status align_login_entry(const HostEnv& env);

// The quit's clean-up, on any thread: first the record of how the run ends (settings.h:
// LastSession, connected while an engine runs or is being started again), then no later start or
// switching on takes effect, the engine this process runs is stopped, and the system proxy, if the
// switch had it on, is put back. Fails with the switch's error; the engine is stopped all the same.
Status quit_host(AppState& state, const HostEnv& env);

}  // namespace kestrava
