// Where logind announces sleep and wake on the system bus.
#pragma once

namespace kestrava::platform::logind {

inline constexpr const char* kBusName = "org.freedesktop.login1";
inline constexpr const char* kObjectPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
// PrepareForSleep(boolean start): true before the machine sleeps, false once it woke.
inline constexpr const char* kPrepareForSleep = "PrepareForSleep";

}  // namespace kestrava::platform::logind
