// The test build of the desktop program: the same set-up, plus the in-process driver.
#include "app/app.h"
#include "shell/gtk/test_driver_gtk.h"

int main(int argc, char** argv) {
  kestrava::AppHooks hooks;
  hooks.window_created = [](kestrava::shell::Backend& backend) {
    kestrava::shell::start_test_driver(static_cast<kestrava::shell::GtkBackend&>(backend));
  };
  return kestrava::run_program(argc, argv, hooks);
}
