#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/manifest.h"
#include "core/app_state.h"
#include "core/bridge.h"
#include "core/engine_supervisor.h"
#include "core/proxy_keeper.h"
#include "platform/big_stack_thread.h"
#include "platform/command_line.h"
#include "platform/system_proxy.h"
#include "shell/facilities.h"
#include "shell/page_scripts.h"
#include "shell/router.h"

namespace kestrava {
namespace {

constexpr std::size_t kManifestStack = 8 * 1024 * 1024;
constexpr int kFatalStatus = 101;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFatalStatus);
}

// What start-up registers, in the order it registers it.
struct Registrations {
  std::vector<shell::Facility> facilities;
  std::unique_ptr<CommandBridge> commands;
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
  Application(shell::Backend& backend, Registrations registrations, Manifest manifest)
      : backend_(backend),
        registrations_(std::move(registrations)),
        manifest_(std::move(manifest)) {}

  // Prepares the window shell.
  Status build() {
    if (Status s = backend_.init(); !s.ok()) return s;
    const shell::AppInfo info{manifest_.identity.product_name, manifest_.identity.version,
                              manifest_.identity.identifier};
    backend_.add_init_script(shell::bridge_script(backend_.post_message_expression()));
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
    return Status::OK();
  }

  int run(const AppHooks& hooks) {
    return backend_.run([this, &hooks] {
      if (Status s = backend_.create_window(manifest_.window); !s.ok())
        fail("Failed to setup app: " + s.message());
      if (hooks.window_created) hooks.window_created(backend_);
    });
  }

 private:
  shell::Backend& backend_;
  Registrations registrations_;
  Manifest manifest_;
  shell::Operations operations_;
  std::unique_ptr<shell::Router> router_;
};

}  // namespace

int run_app(const AppHooks& hooks) {
  std::unique_ptr<shell::Backend> backend = shell::make_backend();
  // A later launch hands over to the copy that runs and ends here, before it touches the
  // engine's files or the system proxy.
  if (backend->hand_over_to_running_copy(shell::LaunchWish::kShow)) return 0;

  Registrations registrations;
  registrations.facilities.push_back(shell::external_open_facility());
  registrations.facilities.push_back(shell::dialog_facility());
  // Created once and never torn down: it lives as long as the process, and tearing it down
  // would only release the handles of a recorded engine.
  AppState* state = new AppState();
  const HostEnv env = default_host_env();
  // No engine of this process runs yet: a configuration an earlier one left behind goes,
  // unless the engine it ran still does.
  remove_stale_config(env);
  // Before the page can ask: settings that still point at the listener with no engine of this
  // program behind them (a crash, a killed host) are put back as the user had them, and an
  // engine an earlier process left running becomes this one's.
  if (Status s = take_over_at_start(*state, env); !s.ok()) {
    std::fprintf(stderr, "the proxy settings could not be put back: %s\n", s.message().c_str());
  }
  Result<std::unique_ptr<CommandBridge>> commands = make_bridge(*state, env);
  if (!commands.ok()) fail("error while running application: " + commands.message());
  registrations.commands = std::move(commands).value();
  registrations.close_handler = hide_instead_of_close;

  std::optional<Result<Manifest>> manifest;
  if (!platform::run_on_thread_with_stack(kManifestStack,
                                          [&manifest] { manifest = materialise_manifest(); }))
    fail("unable to create thread with 8MiB stack");
  if (!manifest->ok()) fail("error while building the manifest: " + manifest->message());

  Application app(*backend, std::move(registrations), std::move(*manifest).value());
  if (Status s = app.build(); !s.ok()) fail("error while running application: " + s.message());
  return app.run(hooks);
}

int run_program(int argc, char** argv, const AppHooks& hooks) {
  if (argc == 2 && std::strcmp(argv[1], platform::kRestoreProxyArgument) == 0) {
    Status restored = repair_system_proxy(default_host_env());
    if (restored.ok()) return 0;
    std::fprintf(stderr, "the proxy settings could not be put back: %s\n",
                 restored.message().c_str());
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], platform::kQuitArgument) == 0) {
    if (!shell::make_backend()->hand_over_to_running_copy(shell::LaunchWish::kQuit))
      std::fprintf(stderr, "no copy of the program runs: nothing to quit\n");
    return 0;
  }
  return run_app(hooks);
}

}  // namespace kestrava
