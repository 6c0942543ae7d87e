// The names through which the system tells of sleep, wake and network changes, for the
// watcher and for the tests that play the system's part.
#pragma once

namespace kestrava::platform {

namespace logind {
// Where logind announces sleep and wake on the system bus.
inline constexpr const char* kBusName = "org.freedesktop.login1";
inline constexpr const char* kObjectPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
// PrepareForSleep(boolean start): true before the machine sleeps, false once it woke.
inline constexpr const char* kPrepareForSleep = "PrepareForSleep";
}  // namespace logind

namespace event_window {
// The class of the watcher's hidden window on Windows.
inline constexpr const wchar_t* kClassName = L"KestravaSystemEvents";
// What the window is sent, from the IP helper's thread, for each interface change
// (WM_APP + 1).
inline constexpr unsigned kNetworkChangeMessage = 0x8001;
}  // namespace event_window

}  // namespace kestrava::platform
