// The program's window classes, each registered the same way, and its message-only windows.
#pragma once

#include <windows.h>

#include <string>

#include "base/status.h"

namespace kestrava::shell {

// The icon group of the executable's resources: the program's icon.
constexpr int kProgramIcon = 32512;

// What the windows of a class look like.
enum class WindowLook {
  kUnseen,  // never shown: no cursor, background or icon
  kFramed,  // a window the user sees: the arrow cursor, the window background and the
            // program's icon from its resources, at the system's default sizes
};

// Registers the window class `name`, whose windows `procedure` handles. Registered already
// (by an earlier backend of this process) is as good as registered now. The error is the
// system's text.
Status register_window_class(const std::wstring& name, WNDPROC procedure,
                             WindowLook look = WindowLook::kUnseen);

// A message-only window of the registered class `name`; null when none could be made.
HWND create_message_window(const std::wstring& name);

}  // namespace kestrava::shell
