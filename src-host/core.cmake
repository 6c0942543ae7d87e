# kestrava_core: the portable core and this platform's layer.
if(WIN32)
  set(_engine_platform windows-amd64)
  set(_engine_file sing-box.exe)
  set(_engine_prefix "C:/sing-box")
else()
  set(_engine_platform linux-amd64)
  set(_engine_file sing-box)
  set(_engine_prefix "${PROJECT_SOURCE_DIR}/third_party")
endif()
set(KESTRAVA_ENGINE_FALLBACK
    "${_engine_prefix}/sing-box-1.13.11-${_engine_platform}/${_engine_file}"
    CACHE STRING "Absolute path where the host looks for the engine when binaries/ has none")
if(NOT KESTRAVA_ENGINE_FALLBACK MATCHES "/sing-box-1\\.13\\.11-${_engine_platform}/${_engine_file}$"
   OR KESTRAVA_ENGINE_FALLBACK MATCHES "\\\\")
  message(FATAL_ERROR "KESTRAVA_ENGINE_FALLBACK must be absolute, use forward slashes and end in "
                      "sing-box-1.13.11-${_engine_platform}/${_engine_file}")
endif()

set(_lib ${CMAKE_CURRENT_LIST_DIR}/src/lib)
set(_platform ${CMAKE_CURRENT_LIST_DIR}/src/platform)
add_library(kestrava_core STATIC
  ${_lib}/bridge.cpp
  ${_lib}/command_args.cpp
  ${_lib}/commands.cpp
  ${_lib}/engine_lookup.cpp
  ${_lib}/host_env.cpp
  ${_lib}/records.cpp
  ${_platform}/command_line.cpp
  ${_platform}/paths_common.cpp
)
if(WIN32)
  target_sources(kestrava_core PRIVATE
    ${_platform}/files_win.cpp
    ${_platform}/paths_win.cpp
    ${_platform}/process_win.cpp
    ${_platform}/system_error_win.cpp
    ${_platform}/system_proxy_win.cpp
    ${_platform}/win_text.cpp
  )
  target_compile_definitions(kestrava_core PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                  _WIN32_WINNT=0x0A00)
  target_link_libraries(kestrava_core PUBLIC advapi32 shell32 ole32 uuid)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(KESTRAVA_GIO REQUIRED IMPORTED_TARGET gio-2.0)
  find_package(Threads REQUIRED)
  target_sources(kestrava_core PRIVATE
    ${_platform}/files_posix.cpp
    ${_platform}/paths_posix.cpp
    ${_platform}/process_posix.cpp
    ${_platform}/system_error_posix.cpp
    ${_platform}/system_proxy_gio.cpp
  )
  target_link_libraries(kestrava_core PUBLIC PkgConfig::KESTRAVA_GIO Threads::Threads)
endif()
target_include_directories(kestrava_core PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src
                                                ${CMAKE_CURRENT_LIST_DIR}/src/lib)
target_link_libraries(kestrava_core PUBLIC system_headers)
target_compile_definitions(kestrava_core PRIVATE
  KESTRAVA_ENGINE_FALLBACK="${KESTRAVA_ENGINE_FALLBACK}")
set_target_properties(kestrava_core PROPERTIES POSITION_INDEPENDENT_CODE ON)

