#include "app/app.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/manifest.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/lifecycle.h"
#include "core/records.h"
#include "core/recovery.h"
#include "core/traffic.h"
#include "platform/big_stack_thread.h"
#include "platform/command_line.h"
#include "platform/detached_thread.h"
#include "platform/host_log.h"
#include "platform/system_events.h"
#include "platform/system_proxy.h"
#include "shell/facilities.h"
#include "shell/page_scripts.h"
#include "shell/router.h"

namespace kestrava {
namespace {

constexpr std::size_t kManifestStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

// The status icon's menu.
constexpr const char* kShowLabel = "显示窗口";
constexpr const char* kQuitLabel = "退出";
// The longest a quit waits for its clean-up (a switch of the settings that hangs, a command
// in flight that holds the engine): the process then ends all the same, with status 0.
constexpr std::chrono::seconds kQuitBound{5};

// The icon's state line: the host's own account, whatever the page shows.
shell::StatusLine status_line(const AppState& state) {
  if (state.restarting()) return {false, "引擎已退出，正在重启"};
  if (state.recovering()) return {false, "恢复中"};
  if (!state.engine_running()) return {false, "未连接"};
  return {true, connected_line(state.engine_node(), state.traffic().report().speed)};
}

[[noreturn]] void fail(const std::string& message) {
  platform::log_message(message);
  std::exit(kFatalStatus);
}

// What start-up registers, in the order it registers it.
struct Registrations {
  std::vector<shell::Facility> facilities;
  std::unique_ptr<CommandBridge> commands;
  std::vector<std::string> command_names;
  shell::CloseHandler close_handler;
};

// A close request only hides the window; the close is cancelled whatever hiding gave, and
// the engine and the system proxy are left as they are.
bool hide_instead_of_close(shell::Window& window) {
  window.hide();
  return true;
}

class Application {
 public:
  Application(shell::Backend& backend, AppState& state, HostEnv env, Registrations registrations,
              Manifest manifest)
      : backend_(backend),
        state_(state),
        env_(std::move(env)),
        registrations_(std::move(registrations)),
        manifest_(std::move(manifest)) {}

  // The state outlives the application: what it reports later reaches nothing.
  ~Application() {
    state_.on_change(nullptr);
    state_.on_host_event(nullptr);
    state_.traffic().on_second(nullptr);
  }
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Prepares the window shell.
  Status build() {
    if (Status s = backend_.init(); !s.ok()) return s;
    const shell::AppInfo info{manifest_.identity.product_name, manifest_.identity.version,
                              manifest_.identity.identifier};
    backend_.add_init_script(
        shell::bridge_script(backend_.post_message_expression(), registrations_.command_names));
    for (const shell::Facility& facility : registrations_.facilities) {
      backend_.add_init_script(facility.init_script);
      facility.install(operations_, backend_, info);
    }
    shell::add_app_operations(operations_, info);
    shell::add_window_operations(operations_, backend_);
    router_ =
        std::make_unique<shell::Router>(backend_, backend_.host_origin(), manifest_.permissions,
                                        operations_, *registrations_.commands);
    backend_.serve([this](const std::string& path) {
      return shell::serve_page_file(manifest_.page_files, manifest_.content_policy, path);
    });
    backend_.on_message(
        [this](const shell::Caller& caller, std::string message, shell::Settle settle) {
          router_->handle(caller, std::move(message), std::move(settle));
        });
    backend_.on_close_request(registrations_.close_handler);
    backend_.on_quit_request([this] { quit(); });
    // Changes come from the command workers and the engine's watch: the icon and the page
    // hear of them on the main thread.
    watch_host(
        state_, env_,
        [this](StateChange change) {
          backend_.post([this, change] {
            backend_.show_status(status_line(state_));
            if (change == StateChange::kEngineEnded) {
              StatusReply reply{state_.engine_running(), state_.proxy_enabled(),
                                state_.take_notice()};
              reply.reason = state_.end_reason();
              send_event(engine_ended_event(reply));
            }
          });
        },
        [this](const EngineNews& news) {
          backend_.post([this, news] {
            backend_.show_status(status_line(state_));
            if (news.kind == EngineNews::kRestarting) {
              send_event(engine_restarting_event(news.attempt, news.reason));
            } else {
              send_event(engine_restarted_event(
                  {state_.engine_running(), state_.proxy_enabled(), state_.take_notice()}));
            }
          });
        });
    // Measuring results come from the runs' own threads: every window hears them on the
    // main thread.
    state_.on_host_event(
        [this](const std::string& event) { backend_.post([this, event] { send_event(event); }); });
    // Each second the engine's traffic is read: the icon's line shows the speed, and the
    // pages hear of it while a window shows them.
    state_.traffic().on_second([this] { backend_.post([this] { traffic_second(); }); });
    return Status::OK();
  }

  int run(const AppHooks& hooks, bool at_login) {
    return backend_.run([this, &hooks, at_login] {
      shell::WindowSpec window = manifest_.window;
      window.shown = !at_login;
      if (Status s = backend_.create_window(window); !s.ok())
        fail("Failed to setup app: " + s.message());
      add_status_icon();
      watch_system_events();
      if (hooks.window_created) hooks.window_created(backend_);
    });
  }

 private:
  // Main thread: to the page of every window.
  void send_event(const std::string& event) {
    for (const std::string& label : backend_.window_labels()) backend_.send_event(label, event);
  }

  // Main thread, once the window exists: the machine's sleep and its network changes reach
  // the recovery of the connection, which runs on a thread of its own, so that neither the
  // watcher's thread nor the main thread waits for it; what it tells reaches the icon and the
  // page on the main thread.
  void watch_system_events() {
    Result<std::unique_ptr<Recovery>> recovery = Recovery::start(
        state_, env_,
        [this](const RecoveryNews& news) { backend_.post([this, news] { tell_recovery(news); }); });
    if (!recovery.ok()) {
      platform::log_message("no recovery after sleep or network changes: " + recovery.message());
      return;
    }
    recovery_ = std::move(recovery).value();
    Result<platform::SystemEventWatcher> watcher = platform::SystemEventWatcher::start(
        [recovery = recovery_.get()](platform::SystemEvent event) {
          recovery->on_system_event(event);
        });
    if (!watcher.ok()) {
      platform::log_message("the system's events are not heard: " + watcher.message());
      return;
    }
    if (!watcher->power().ok())
      platform::log_message("sleep and wake are not heard: " + watcher->power().message());
    if (!watcher->network().ok())
      platform::log_message("network changes are not heard: " + watcher->network().message());
    system_events_.emplace(std::move(watcher).value());
  }

  // Main thread.
  void tell_recovery(const RecoveryNews& news) {
    backend_.show_status(status_line(state_));
    if (news.kind == RecoveryNews::kRecovering) {
      send_event(recovering_event());
      return;
    }
    StatusReply reply{state_.engine_running(), state_.proxy_enabled(), state_.take_notice()};
    if (!reply.running) reply.reason = state_.end_reason();
    send_event(recovered_event(reply, recovery_outcome_name(news.outcome), news.reason));
  }

  // Main thread. Nothing goes to a page that no one sees, and nothing once the reading has
  // stopped (a second that came just before a disconnect).
  void traffic_second() {
    const TrafficReport report = state_.traffic().report();
    if (!report.speed) return;
    backend_.show_status(status_line(state_));
    const std::string event = traffic_event(report);
    for (const std::string& label : backend_.window_labels()) {
      const shell::Window* window = backend_.window(label);
      if (window != nullptr && window->is_visible()) backend_.send_event(label, event);
    }
  }

  // Without an icon (no tray on this desktop) a later launch is the way back to the window.
  void add_status_icon() {
    const shell::StatusIconSetup setup{manifest_.identity.identifier,
                                       manifest_.identity.product_name,
                                       manifest_.window.icon_rgba,
                                       manifest_.window.icon_side,
                                       kShowLabel,
                                       kQuitLabel};
    if (Status s = backend_.add_status_icon(setup); !s.ok())
      platform::log_message("no status icon: " + s.message());
    backend_.show_status(status_line(state_));
  }

  // Main thread; the first request counts, later ones find it under way. The clean-up runs
  // apart from the main thread, so that neither it nor a command in flight holds the window,
  // and the process ends within the bound whatever the clean-up does.
  void quit() {
    if (quitting_) return;
    quitting_ = true;
    (void)platform::run_detached([] {
      std::this_thread::sleep_for(kQuitBound);
      platform::log_message("the clean-up took too long: the program ends without it");
      std::_Exit(0);
    });
    const std::function<void()> clean_up = [this] {
      if (Status s = quit_host(state_, env_); !s.ok())
        platform::log_message("the proxy settings could not be put back: " + s.message());
      backend_.post([this] { backend_.quit(0); });
    };
    if (!platform::run_detached(clean_up)) clean_up();
  }

  shell::Backend& backend_;
  AppState& state_;
  const HostEnv env_;
  bool quitting_ = false;
  Registrations registrations_;
  Manifest manifest_;
  shell::Operations operations_;
  std::unique_ptr<shell::Router> router_;
  // The recovery outlives the watcher that feeds it: the watcher goes first.
  std::unique_ptr<Recovery> recovery_;
  std::optional<platform::SystemEventWatcher> system_events_;
};

}  // namespace

int run_app(const AppHooks& hooks, bool at_login) {
  std::unique_ptr<shell::Backend> backend = shell::make_backend();
  // A later launch hands over to the copy that runs and ends here, before it touches the
  // engine's files or the system proxy. A start at log-in leaves that copy as it is: it
  // neither shows a window nobody asked for nor quits.
  if (backend->hand_over_to_running_copy(at_login ? shell::LaunchWish::kStay
                                                  : shell::LaunchWish::kShow))
    return 0;

  Registrations registrations;
  registrations.facilities.push_back(shell::external_open_facility());
  registrations.facilities.push_back(shell::dialog_facility());
  // Created once and never torn down: it lives as long as the process, and tearing it down
  // would only release the handles of a recorded engine.
  AppState* state = new AppState();
  const HostEnv env = default_host_env();
  platform::begin_host_log();
  state->traffic().keep_in(env.data_dir());
  // Before the page can ask: what an earlier process left (a crash, a killed host) is put
  // right or taken over.
  if (Status s = start_up(*state, env); !s.ok())
    platform::log_message("the proxy settings could not be put back: " + s.message());
  if (Status s = align_login_entry(env); !s.ok())
    platform::log_message("the log-in entry could not be made to agree with the settings: " +
                          s.message());
  CommandTable table = host_commands(LaunchFacts{at_login});
  registrations.command_names = command_names(table);
  Result<std::unique_ptr<CommandBridge>> commands = make_bridge(*state, env, std::move(table));
  if (!commands.ok()) fail("error while running application: " + commands.message());
  registrations.commands = std::move(commands).value();
  registrations.close_handler = hide_instead_of_close;

  std::optional<Result<Manifest>> manifest;
  if (!platform::run_on_thread_with_stack(kManifestStack,
                                          [&manifest] { manifest = materialise_manifest(); }))
    fail("unable to create thread with 8MiB stack");
  if (!manifest->ok()) fail("error while building the manifest: " + manifest->message());

  Application app(*backend, *state, env, std::move(registrations), std::move(*manifest).value());
  if (Status s = app.build(); !s.ok()) fail("error while running application: " + s.message());
  return app.run(hooks, at_login);
}

int run_program(int argc, char** argv, const AppHooks& hooks) {
  if (argc == 2 && std::strcmp(argv[1], platform::kRestoreProxyArgument) == 0) {
    Status put_back = put_back_stale_proxy(default_host_env());
    if (put_back.ok()) return 0;
    platform::log_message("the proxy settings could not be put back: " + put_back.message());
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], platform::kBeforeUninstallArgument) == 0) {
    Status ended = end_before_uninstall(default_host_env());
    if (ended.ok()) return 0;
    platform::log_message("the uninstall cannot go on: " + ended.message());
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], platform::kQuitArgument) == 0) {
    if (!shell::make_backend()->hand_over_to_running_copy(shell::LaunchWish::kQuit))
      platform::tell_caller("no copy of the program runs: nothing to quit");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], platform::kHiddenArgument) == 0)
    return run_app(hooks, true);
  return run_app(hooks);
}

}  // namespace kestrava
