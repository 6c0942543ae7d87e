# Windows: the NSIS installer kestrava-setup-<version>.exe, made by Debian's makensis.
# The target runs every time, so the installer always matches the program and the engine
# that src-host/binaries/ holds now.
find_program(KESTRAVA_MAKENSIS makensis)
if(NOT KESTRAVA_MAKENSIS)
  message(STATUS "makensis not found (Debian package nsis): no installer target")
  return()
endif()
add_custom_target(installer
  COMMAND ${_check_engine}
  COMMAND ${KESTRAVA_MAKENSIS} -V2 -NOCD
          -DVERSION=${PROJECT_VERSION} -DPUBLISHER=${KESTRAVA_PUBLISHER}
          -DHOMEPAGE=${KESTRAVA_HOMEPAGE} -DPROGRAM=$<TARGET_FILE:kestrava>
          -DIDENTIFIER=${KESTRAVA_IDENTIFIER}
          -DENGINE=${KESTRAVA_PACKAGE_ENGINE} -DICON=${_host}/icons/icon.ico
          -DOUTFILE=${CMAKE_BINARY_DIR}/kestrava-setup-${PROJECT_VERSION}.exe
          ${CMAKE_CURRENT_SOURCE_DIR}/kestrava.nsi
  COMMAND ${CMAKE_COMMAND} -E echo "Installer: ${CMAKE_BINARY_DIR}/kestrava-setup-${PROJECT_VERSION}.exe"
  DEPENDS kestrava
  COMMENT "Making the Windows installer"
  VERBATIM)
