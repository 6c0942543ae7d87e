// The desktop program. Usage:
//   kestrava                  start, or show the window of the copy that already runs
//   kestrava --quit           ask the copy that runs to quit
//   kestrava --restore-proxy  put the user's proxy settings back, without a window (log-in)
//   kestrava --before-uninstall
//                             end an engine left running and put the user's proxy settings
//                             back, without a window (the uninstaller, after --quit)
#include "app/app.h"

int main(int argc, char** argv) { return kestrava::run_program(argc, argv); }
