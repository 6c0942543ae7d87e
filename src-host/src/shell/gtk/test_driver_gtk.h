// The in-process driver of the test build: listens on the Unix socket named by
// KESTRAVA_TEST_DRIVER and answers newline-delimited JSON requests
//   {"id":N,"op":"...", ...}  ->  {"id":N,"ok":true,"value":...} | {"id":N,"ok":false,"error":"..."}
// with ops on the real window and web view of the main window:
//   eval {script}        body of an async function run in the page's main world; its JSON result
//   screenshot {path}    PNG of the web view
//   window               {visible,width,height,title,min_width,min_height,outer_width,outer_height}
//   resize {width,height} a real gtk_window_resize
//   close                a close request as the window manager sends it
//   dialogs              the texts of the message dialogs currently shown
//   dismiss_dialogs      closes them
//   wait_load            answers once the page has finished loading
//   navigate {url}       loads another address into the main window
// Never part of the shipped program.
#pragma once

#include "shell/gtk/backend_gtk.h"

namespace kestrava::shell {

// Starts listening; a missing variable or an unusable socket path stops the process.
void start_test_driver(GtkBackend& backend);

}  // namespace kestrava::shell
