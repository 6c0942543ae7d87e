// The current user's system proxy setting, pointed at the engine's local listener or off.
#pragma once

#include <string>

#include "base/product.h"
#include "base/status.h"

namespace kestrava::platform {

// The engine's one local listener, for SOCKS and HTTP clients alike.
inline constexpr const char* kLocalListener = product::kListener;

// The raw write: the per-user proxy on (to the local listener, with the private ranges and
// local names bypassed) or off, recording nothing (core/proxy_keeper.h records and puts back), and
// succeeds only once the settings store has saved the change. Nothing is rolled back on failure.
//
// Windows: the current user's internet settings in the registry, and WinINet's settings of
// the LAN connection, which running programs are then told to take; done only once WinINet
// reads them back as written (no automatic configuration or detection left over them).
// Elsewhere: GNOME's proxy settings through GSettings; a backend that keeps nothing
// (memory) is refused. GLib's settings backends must not be written from two threads at
// once: callers run the switches one at a time (AppState holds one switch at a time, and a
// process that carries no engine makes its one put-back alone).
Status write_system_proxy(bool enable);

// The same store's settings that the switch changes, and those that decide over them (an
// auto-configuration address, automatic detection), as they are now: a text that only
// put_back_system_proxy reads. A setting the user never set is recorded as unset.
Result<std::string> capture_system_proxy();

// Puts back what capture_system_proxy recorded, exactly (a setting recorded as unset is
// unset again), and succeeds only once the store has saved it. A text that is not such a
// record (damaged) is refused before anything is written, as check_system_proxy_record refuses it.
Status put_back_system_proxy(const std::string& captured);

// Whether put_back_system_proxy takes `captured` as a record, writing nothing: fails with why
// it is damaged.
Status check_system_proxy_record(const std::string& captured);

// The settings point at the local listener (whoever wrote them).
bool system_proxy_is_ours();

// The per-user log-in entry that runs this program with kRestoreProxyArgument: added while
// the proxy is ours, so that a log-in after a crash or a power cut puts the user's settings
// back; removed when the switch goes off.
inline constexpr const char* kRestoreProxyArgument = "--restore-proxy";
Status set_put_back_at_login(bool present);

// The log-in entry is there (whatever its text).
bool put_back_at_login_is_set();

}  // namespace kestrava::platform
