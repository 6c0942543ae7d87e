# cmake -DENGINE=<file> -P check_engine.cmake   (or install(SCRIPT) with ENGINE set)
# Says whether the package being made carries the engine at ENGINE, and refuses the demo's
# stand-in, which names itself in its version line: it only plays the engine for the tests.
get_filename_component(_name "${ENGINE}" NAME)
if(NOT EXISTS "${ENGINE}")
  message(NOTICE "No engine at ${ENGINE}: this package carries no binaries/${_name}. "
                 "The installed program looks for the engine in its own folder, the system "
                 "folders and PATH.")
  return()
endif()
file(STRINGS "${ENGINE}" _standin LIMIT_COUNT 1 REGEX "kestrava stand-in")
if(_standin)
  message(FATAL_ERROR "${ENGINE} is the demo's engine stand-in, not sing-box. Place a real "
                      "sing-box there, or remove it to package without an engine.")
endif()
message(NOTICE "Packaging the engine ${ENGINE} as binaries/${_name}.")
