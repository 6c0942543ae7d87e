// The two ready-made facilities the host registers: external open and native dialogs.
// Each brings its page-side script and the operations behind it.
#pragma once

#include <string>

#include "shell/backend.h"
#include "shell/operations.h"

namespace kestrava::shell {

struct Facility {
  std::string init_script;
  std::function<void(Operations&, DesktopServices&, const AppInfo&)> install;
};

// "opener:open-url" {url}: opens an address that passes the address check.
Facility external_open_facility();

// "dialog:message" {message}: a native message box, titled with the application's name,
// that does not wait for the user.
// No confirmation box is offered.
Facility dialog_facility();

}  // namespace kestrava::shell
