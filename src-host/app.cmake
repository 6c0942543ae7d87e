# The window shell, the application set-up and the desktop program.
#
#   kestrava_shell   portable shell layer (permission check, address check, operations,
#                    message routing, injected scripts) + the application set-up
#   kestrava         the shipped program (never contains test hooks)
#   kestrava-test    the same program with the in-process test driver
#                    (-DKESTRAVA_TEST_BUILD=ON; Linux)
#
# Linux builds the GTK 3 + WebKitGTK 4.1 backend and embeds the page files of ../ui.
# The Windows cross build has no WebView2 backend and no Brotli: its kestrava.exe carries
# the program's resources and runs the set-up, which stops with "Failed to setup app: ..."
# when it comes to the window.

option(KESTRAVA_TEST_BUILD "Also build kestrava-test, the program with its test driver" OFF)

set(_app_src ${CMAKE_CURRENT_SOURCE_DIR}/src)
set(_app_gen ${CMAKE_CURRENT_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${_app_gen})

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# --- compiled-in manifest data ------------------------------------------------------------
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/permissions/main.json KESTRAVA_PERMISSION_SET_JSON)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/build-tools/permission_set.cpp.in
               ${_app_gen}/permission_set.cpp @ONLY)

add_custom_command(
  OUTPUT ${_app_gen}/window_icon.cpp
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/build-tools/ico_rgba.py
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico ${_app_gen}/window_icon.cpp
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/build-tools/ico_rgba.py
          ${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico
  COMMENT "Extracting the 16 x 16 window icon"
  VERBATIM)

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(KESTRAVA_DEVELOPER_TOOLS true)
else()
  set(KESTRAVA_DEVELOPER_TOOLS false)
endif()
file(CONFIGURE OUTPUT ${_app_gen}/build_settings.cpp CONTENT
  "// Generated. Do not edit.\n#include \"lib/manifest_data.h\"\n\nnamespace kestrava::manifest_data {\nconst bool developer_tools = ${KESTRAVA_DEVELOPER_TOOLS};\n}\n")

# --- the portable shell layer and the set-up ---------------------------------------------
add_library(kestrava_shell STATIC
  ${_app_src}/shell/address_check.cpp
  ${_app_src}/shell/facilities.cpp
  ${_app_src}/shell/operations.cpp
  ${_app_src}/shell/page_scripts.cpp
  ${_app_src}/shell/permission_set.cpp
  ${_app_src}/shell/router.cpp
)
target_include_directories(kestrava_shell PUBLIC ${_app_src})
target_link_libraries(kestrava_shell PUBLIC system_headers)

if(WIN32)
  # --- Windows: resources and the set-up, without a window shell backend -------------------
  add_executable(kestrava WIN32
    ${_app_src}/main.cpp
    ${_app_src}/lib/app.cpp
    ${_app_src}/lib/manifest.cpp
    ${_app_src}/platform/big_stack_thread_win.cpp
    ${_app_src}/shell/unavailable/backend_unavailable.cpp
    ${_app_src}/shell/unavailable/page_files_unavailable.cpp
    ${_app_gen}/permission_set.cpp
    ${_app_gen}/window_icon.cpp
    ${_app_gen}/build_settings.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/resources/kestrava.rc
  )
  target_link_libraries(kestrava PRIVATE kestrava_shell kestrava_core)
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/resources/kestrava.rc PROPERTIES
    OBJECT_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/icons/icon.ico;${CMAKE_CURRENT_SOURCE_DIR}/resources/kestrava.exe.manifest")
  return()
endif()

# --- Linux ---------------------------------------------------------------------------------
find_package(PkgConfig REQUIRED)
pkg_check_modules(KESTRAVA_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
pkg_check_modules(KESTRAVA_BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

target_sources(kestrava_shell PRIVATE ${_app_src}/shell/page_files.cpp)
target_link_libraries(kestrava_shell PUBLIC PkgConfig::KESTRAVA_BROTLI)

# The page files, compressed at build time by a small host tool.
add_executable(kestrava-embed-pages ${CMAKE_CURRENT_SOURCE_DIR}/build-tools/embed_pages.cpp)
target_link_libraries(kestrava-embed-pages PRIVATE PkgConfig::KESTRAVA_BROTLI)
file(GLOB _page_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ui/*)
add_custom_command(
  OUTPUT ${_app_gen}/page_files.cpp
  COMMAND kestrava-embed-pages ${_app_gen}/page_files.cpp ${_page_files}
  DEPENDS kestrava-embed-pages ${_page_files}
  COMMENT "Compressing the page files"
  VERBATIM)

# The compiled-in manifest (portable, testable without a display).
add_library(kestrava_manifest STATIC
  ${_app_src}/lib/manifest.cpp
  ${_app_gen}/page_files.cpp
  ${_app_gen}/permission_set.cpp
  ${_app_gen}/window_icon.cpp
  ${_app_gen}/build_settings.cpp
)
target_link_libraries(kestrava_manifest PUBLIC kestrava_shell)

# Everything of the program except its entry.
add_library(kestrava_app STATIC
  ${_app_src}/lib/app.cpp
  ${_app_src}/platform/big_stack_thread_posix.cpp
  ${_app_src}/shell/gtk/backend_gtk.cpp
  ${_app_src}/shell/gtk/window_gtk.cpp
)
target_link_libraries(kestrava_app PUBLIC kestrava_manifest kestrava_core
                                          PkgConfig::KESTRAVA_GTK)

add_executable(kestrava ${_app_src}/main.cpp)
target_link_libraries(kestrava PRIVATE kestrava_app)

if(KESTRAVA_TEST_BUILD)
  add_executable(kestrava-test
    ${_app_src}/shell/gtk/test_driver_gtk.cpp
    ${_app_src}/shell/gtk/test_main_gtk.cpp
  )
  target_link_libraries(kestrava-test PRIVATE kestrava_app)
endif()

# --- installation ----------------------------------------------------------------------------
# The program lives in a folder of its own with the engine's binaries/ folder beside it,
# where the host looks for the engine first.
include(GNUInstallDirs)
set(_app_dir ${CMAKE_INSTALL_LIBDIR}/kestrava-desktop)
install(TARGETS kestrava RUNTIME DESTINATION ${_app_dir})
install(DIRECTORY DESTINATION ${_app_dir}/binaries)
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/binaries/ DESTINATION ${_app_dir}/binaries
        USE_SOURCE_PERMISSIONS OPTIONAL PATTERN ".gitkeep" EXCLUDE)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${_app_dir}/kestrava\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrava\" SYMBOLIC)")
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/resources/io.kestrava.desktop.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 32 128)
  install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/icons/${_size}x${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME io.kestrava.desktop.png)
endforeach()
