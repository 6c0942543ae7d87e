// The desktop program: the application set-up runs the rest of the process's life.
#include "app/app.h"

int main() { return kestrava::run_app(); }
