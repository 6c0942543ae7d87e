#include <windows.h>

#include "test_engine_pid.h"

long current_pid() { return static_cast<long>(GetCurrentProcessId()); }
