# Reads product.json, the one home of the values that several parts of the build share,
# into CMake variables and the generated header "base/product.h" (in
# ${CMAKE_BINARY_DIR}/generated; the target kestrava_base puts it on the include path):
#   KESTRAVA_IDENTIFIER               the program's identifier, the name of its data folder
#   KESTRAVA_LISTENER_HOST / _PORT    the engine's local listener
#   KESTRAVA_LISTENER                 the same as HOST:PORT
#   KESTRAVA_CONTENT_POLICY           the content policy the host's page is served with
#   KESTRAVA_DEMO_CONTROL_PLANE_PORT  the port the demo's control plane asks for
set(_product_file ${PROJECT_SOURCE_DIR}/product.json)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_product_file})
file(READ ${_product_file} _product)

string(JSON KESTRAVA_IDENTIFIER GET "${_product}" identifier)
string(JSON KESTRAVA_LISTENER_HOST GET "${_product}" listener host)
string(JSON KESTRAVA_LISTENER_PORT GET "${_product}" listener port)
string(JSON KESTRAVA_CONTENT_POLICY GET "${_product}" content_policy)
string(JSON KESTRAVA_DEMO_CONTROL_PLANE_PORT GET "${_product}" demo control_plane_port)
set(KESTRAVA_LISTENER "${KESTRAVA_LISTENER_HOST}:${KESTRAVA_LISTENER_PORT}")

foreach(_port KESTRAVA_LISTENER_PORT KESTRAVA_DEMO_CONTROL_PLANE_PORT)
  if(NOT ${_port} MATCHES "^[1-9][0-9]*$" OR ${_port} GREATER 65535)
    message(FATAL_ERROR "product.json: ${_port} must be a port number, not ${${_port}}")
  endif()
endforeach()
if(NOT KESTRAVA_IDENTIFIER MATCHES "^[A-Za-z0-9.-]+$")
  message(FATAL_ERROR "product.json: the identifier must be a reverse domain name, not ${KESTRAVA_IDENTIFIER}")
endif()

# C++ string literals of the texts.
function(_kestrava_literal out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()
_kestrava_literal(_identifier "${KESTRAVA_IDENTIFIER}")
_kestrava_literal(_listener_host "${KESTRAVA_LISTENER_HOST}")
_kestrava_literal(_listener "${KESTRAVA_LISTENER}")
_kestrava_literal(_policy "${KESTRAVA_CONTENT_POLICY}")

set(KESTRAVA_PRODUCT_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${KESTRAVA_PRODUCT_INCLUDE_DIR}/base/product.h CONTENT
"// Generated from product.json. Do not edit.
#pragma once

namespace kestrava::product {

// The program's identifier; also names its per-user data folder.
inline constexpr char kIdentifier[] = ${_identifier};
// The engine's one local listener, for SOCKS and HTTP clients alike.
inline constexpr char kListenerHost[] = ${_listener_host};
inline constexpr int kListenerPort = ${KESTRAVA_LISTENER_PORT};
inline constexpr char kListener[] = ${_listener};  // host:port
inline constexpr wchar_t kListenerWide[] = L${_listener};
// The content policy of the host's page.
inline constexpr char kContentPolicy[] = ${_policy};
// The port the demo's control plane asks for.
inline constexpr int kDemoControlPlanePort = ${KESTRAVA_DEMO_CONTROL_PLANE_PORT};

}  // namespace kestrava::product
")
