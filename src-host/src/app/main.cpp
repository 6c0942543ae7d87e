// The desktop program: the application set-up runs the rest of the process's life, unless
// the program was started to put the proxy settings back.
#include "app/app.h"

int main(int argc, char** argv) { return kestrava::run_program(argc, argv); }
