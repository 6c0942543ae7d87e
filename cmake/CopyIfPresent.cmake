# cmake -DSOURCE=<file> -DDESTINATION=<folder> -P CopyIfPresent.cmake
# Copies SOURCE into DESTINATION when it exists (keeping its permissions); nothing otherwise.
if(EXISTS "${SOURCE}")
  file(MAKE_DIRECTORY "${DESTINATION}")
  file(COPY "${SOURCE}" DESTINATION "${DESTINATION}")
endif()
