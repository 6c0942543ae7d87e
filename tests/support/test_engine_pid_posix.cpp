#include <unistd.h>

#include "test_engine_pid.h"

long current_pid() { return static_cast<long>(getpid()); }
