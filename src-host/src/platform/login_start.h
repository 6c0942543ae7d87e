// The per-user entry that starts the program when the user logs in, hidden behind its status
// icon (kHiddenArgument), and whether the machine has a network to connect over.
#pragma once

#include "base/status.h"

namespace kestrava::platform {

// Writes the entry naming the running program with kHiddenArgument (present) or removes it
// (a missing entry counts as removed). Linux: $XDG_CONFIG_HOME/autostart/<identifier>.desktop,
// its Exec quoted by the desktop-entry rules; Windows: the value <identifier> under the current
// user's Software\Microsoft\Windows\CurrentVersion\Run, the quoted path and the argument.
Status set_start_at_login(bool present);

// The entry is there (whatever its text).
bool start_at_login_is_set();

// The machine has a way out: GIO's network monitor says the network is available (a default
// route); on Windows an IPv4 default route exists.
bool network_available();

}  // namespace kestrava::platform
