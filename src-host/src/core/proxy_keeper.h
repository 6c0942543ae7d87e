// The system proxy switch as the program uses it: the user's own settings are recorded before
// the switch points them at the engine's listener, and put back when it goes off, or at the
// next start or log-in when the program could not do it (a crash, a power cut).
#pragma once

#include <filesystem>

#include "base/status.h"
#include "core/app_state.h"
#include "core/host_env.h"

namespace kestrava {

// The record of the user's own settings, in the data folder.
std::filesystem::path proxy_record_file(const std::filesystem::path& data_dir);

// On: unless the settings already point at the listener, records them first (replacing a
// record an earlier switch left), switches on, then adds the log-in entry that puts them
// back. Off: puts the record back and removes it, or, when there is none, switches off
// settings that point at the listener and leaves any others alone (they are the user's);
// then removes the log-in entry. Fails with the first step's error; a record is removed only once
// it has been put back.
Status switch_system_proxy(const std::filesystem::path& data_dir, bool enable);

// For a process that does not carry the settings: when they point at the listener, puts the
// record back (or switches off when there is none). When they do not, the user has changed
// them since; they are left alone and a record is dropped. Either way the log-in entry goes.
Status restore_user_proxy(const std::filesystem::path& data_dir);

// At start-up and at log-in: restore_user_proxy, unless an engine that an earlier process of
// this program started still runs (it carries the settings). Nothing without a data folder.
Status repair_system_proxy(const HostEnv& env);

// At start-up, before any command: repair_system_proxy, then, when an engine of an earlier
// process still runs, `state` takes it over with the proxy flag as the settings are (on while
// they point at the listener). A failed repair is returned; the take-over happens all the same.
Status take_over_at_start(AppState& state, const HostEnv& env);

}  // namespace kestrava
