#pragma once
long current_pid();
