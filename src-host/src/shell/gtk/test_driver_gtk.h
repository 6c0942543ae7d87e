// The in-process driver of the test build: listens on the Unix socket named by
// KESTRAVA_TEST_DRIVER and answers the driver protocol (shell/gtk/driver_protocol.h) with
// ops on the real window and web view of the main window: the page's own ops (eval,
// wait_load, navigate) and
//   screenshot {path}    PNG of the web view
//   window               {visible,width,height,title,min_width,min_height,outer_width,
//                         outer_height,maximized}
//   resize {width,height} a real gtk_window_resize
//   close                a close request as the window manager sends it
//   dialogs              the texts of the message dialogs currently shown
//   dismiss_dialogs      closes them
// Never part of the shipped program.
#pragma once

#include "shell/gtk/backend_gtk.h"

namespace kestrava::shell {

// Starts listening; a missing variable or an unusable socket path stops the process.
void start_test_driver(GtkBackend& backend);

}  // namespace kestrava::shell
