// The host's own messages: what failed and why, for a user or a maintainer to read later. They
// go to stderr where the process has one, and to host.log in the data folder (a Windows
// program has no console). Messages name what failed; they never carry a token, a password,
// or a subscription's content.
#pragma once

#include <string_view>

namespace kestrava::platform {

// At the start of a run that owns the program's data: the last run's log is kept as
// host.previous.log and a new host.log begun, so that a log survives one restart.
void begin_host_log();

// One message: on stderr as it is, in the log as one line behind its time. The log stops
// growing at its bound (a program that fails in a loop must not fill the disk); stderr still
// hears every message.
void log_message(std::string_view message);

// A word for whoever started this launch, on stderr alone: a launch that only hands over to the
// copy that runs, or finds none, leaves nothing in the program's data.
void tell_caller(std::string_view message);

}  // namespace kestrava::platform
