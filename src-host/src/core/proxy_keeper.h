// The system proxy switch as the program uses it: the user's own settings are recorded before
// the switch points them at the engine's listener, and put back when it goes off, or at the
// next start or log-in when the program could not do it (a crash, a power cut). The raw write
// of the settings is platform/system_proxy.h's.
#pragma once

#include <filesystem>

#include "base/status.h"

namespace kestrava {

// On: unless the settings already point at the listener, records them in the data folder
// `data` first (replacing a record an earlier switch left), switches on, then adds the log-in
// entry that puts them back. Off: puts the record back and removes it, or, when there is none,
// switches off settings that point at the listener and leaves any others alone (they are the
// user's); then removes the log-in entry. Fails with the first step's error; a record is
// removed only once it has been put back.
Status switch_system_proxy(const std::filesystem::path& data, bool enable);

// For a process that does not carry the settings: when they point at the listener, puts the
// record back (or switches off when there is none). When they do not, the user has changed
// them since; they are left alone and a record is dropped. Either way the log-in entry goes.
Status put_back_user_proxy(const std::filesystem::path& data);

}  // namespace kestrava
