// The application set-up: registers the facilities, the shared state, the commands, the
// close and quit handlers and the watch over the engine, materialises the manifest, adds the
// status icon and hands the main thread to the window shell's event loop.
#pragma once

#include <functional>

#include "shell/backend.h"

namespace kestrava {

struct AppHooks {
  // Runs on the main thread once the window exists (in-process tooling of test builds).
  std::function<void(shell::Backend&)> window_created;
};

// Returns only if the event loop ends; a fatal start-up failure exits with status 101.
// `at_login`: started by the log-in entry, with the status icon and no window shown.
int run_app(const AppHooks& hooks = {}, bool at_login = false);

// The program with its command line: the log-in restore
// (platform::kRestoreProxyArgument) puts the user's proxy settings back unless an engine of
// this program runs, and ends without a window (status 0, or 1 with the reason on stderr);
// platform::kQuitArgument asks the copy that runs to quit and ends with status 0, starting
// nothing; the uninstaller's platform::kBeforeUninstallArgument ends an engine an earlier
// process left, puts the user's proxy settings back and removes the log-in entry, without a
// window (status 0 only when all of it succeeded, or 1 with the reason on stderr);
// platform::kHiddenArgument runs the application with its window hidden; anything else runs
// the application.
int run_program(int argc, char** argv, const AppHooks& hooks = {});

}  // namespace kestrava
