# Stages nlohmann/json and asio (header-only, from Debian's packages) into
# ${CMAKE_BINARY_DIR}/system-headers and exposes them as the target `system_headers`.
set(_staged ${CMAKE_BINARY_DIR}/system-headers)
file(MAKE_DIRECTORY ${_staged})
foreach(_item nlohmann asio asio.hpp)
  if(NOT EXISTS /usr/include/${_item})
    message(FATAL_ERROR "/usr/include/${_item} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK /usr/include/${_item} ${_staged}/${_item} SYMBOLIC)
endforeach()
add_library(system_headers INTERFACE)
target_include_directories(system_headers SYSTEM INTERFACE ${_staged})
# asio decides between aligned_alloc/free and operator new/delete by whether a standard header
# came before its own, so two files that include in different orders free each other's
# memory the wrong way (AddressSanitizer: alloc-dealloc-mismatch); one fixed choice for all.
target_compile_definitions(system_headers INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                    ASIO_DISABLE_STD_ALIGNED_ALLOC)
if(WIN32)
  target_link_libraries(system_headers INTERFACE ws2_32 mswsock)
endif()
