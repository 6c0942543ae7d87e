// The system proxy switch as the program uses it: the user's own settings are recorded before
// the switch points them at the engine's listener, and put back when it goes off, or at the
// next start or log-in when the program could not do it (a crash, a power cut). The raw write
// of the settings is platform/system_proxy.h's.
//
// Every process of the program checks, reads, puts back and removes the record under one
// lock (data_folder::proxy_lock_file), held from the first look at the settings to the last
// write: a log-in run and a start that repair at the same moment never act on what the other
// has already put back. A lock that stays taken past a bounded wait fails the call.
#pragma once

#include <filesystem>
#include <optional>

#include "base/status.h"

namespace kestrava {

// How a put-back ended when it succeeded.
enum class PutBack {
  kDone,
  // The record could not be read (platform::check_system_proxy_record refused it): the
  // settings, which pointed at the listener, were switched off instead, the record kept aside
  // as data_folder::damaged_proxy_record_file, and the log-in entry removed.
  kDamagedRecordSetAside,
};

// On: unless the settings already point at the listener, records them in the data folder
// `data` first (replacing a record an earlier switch left), switches on, then adds the log-in
// entry that puts them back. A switch-on that fails after it has begun writing puts the
// record back (and removes it and the log-in entry) before it reports the failure. Off: as
// put_back_user_proxy, so that settings the user changed while connected (an
// auto-configuration address, another proxy) stay theirs; a damaged record is logged. Fails
// with the first step's error; a record is removed only once it has been put back.
Status switch_system_proxy(const std::filesystem::path& data, bool enable);

// When the settings point at the listener, puts the record back (or switches off when there
// is none). When they do not, the user has changed them since; they are left alone and a
// record is dropped. Either way the log-in entry goes. For the log-in entry's run, and for
// every switch-off.
Result<PutBack> put_back_user_proxy(const std::filesystem::path& data);

// The start-up's repair: put_back_user_proxy, but only when this program left a trace of a
// switch (a record or the log-in entry); settings that point at the listener without either
// are another program's, which uses the same port, and are left alone.
Result<PutBack> repair_user_proxy(const std::filesystem::path& data);

// When the damaged record kept aside last changed, or nothing while there is none. A switch
// that keeps one aside changes it: comparing it before and after tells a caller that sees
// only the switch's status.
std::optional<std::filesystem::file_time_type> damaged_record_stamp(
    const std::filesystem::path& data);

}  // namespace kestrava
