# Linux: the install layout, and the Debian package made from it.
#   lib/kestrava/kestrava            the program, in a folder of its own (a program's private
#                                    folder, not a library folder: no multiarch part)
#   lib/kestrava/binaries/sing-box   the engine, where the host looks first (when packaged)
#   bin/kestrava                     a link to the program; the host finds its binaries/
#                                    from its own resolved path, so the link is enough
#   share/applications, share/icons/hicolor, share/metainfo, share/man, share/doc/kestrava
include(GNUInstallDirs)
set(_app_dir lib/kestrava)
set(_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/kestrava)
set(_gen ${CMAKE_CURRENT_BINARY_DIR})

install(TARGETS kestrava RUNTIME DESTINATION ${_app_dir})
install(DIRECTORY DESTINATION ${_app_dir}/binaries)
install(CODE "set(ENGINE \"${KESTRAVA_PACKAGE_ENGINE}\")")
install(SCRIPT check_engine.cmake)
install(PROGRAMS ${KESTRAVA_PACKAGE_ENGINE} DESTINATION ${_app_dir}/binaries
        RENAME sing-box OPTIONAL)
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"../${_app_dir}/kestrava\"
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kestrava\" SYMBOLIC)")

# The desktop file, the icons and the metainfo are named by the identifier (product.json).
configure_file(${_host}/resources/kestrava.desktop.in ${_gen}/${KESTRAVA_IDENTIFIER}.desktop @ONLY)
install(FILES ${_gen}/${KESTRAVA_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(_size 32 128)
  install(FILES ${_host}/icons/${_size}x${_size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}x${_size}/apps
          RENAME ${KESTRAVA_IDENTIFIER}.png)
endforeach()

# Texts that carry the identifier, the listener, the version and the release date, and the
# compressed documents Debian expects (gzip -9n: no name or time stamp in the header, so the
# package is reproducible).
execute_process(COMMAND date -u -R -d "${KESTRAVA_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE KESTRAVA_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
configure_file(metainfo.xml.in ${_gen}/${KESTRAVA_IDENTIFIER}.metainfo.xml @ONLY)
configure_file(changelog.in ${_gen}/changelog @ONLY)
configure_file(kestrava.1.in ${_gen}/kestrava.1 @ONLY)
add_custom_command(
  OUTPUT ${_gen}/changelog.gz ${_gen}/kestrava.1.gz
  COMMAND gzip -9nkf ${_gen}/changelog ${_gen}/kestrava.1
  DEPENDS ${_gen}/changelog ${_gen}/kestrava.1
  COMMENT "Compressing the package changelog and manual page"
  VERBATIM)
add_custom_target(kestrava_package_documents ALL
                  DEPENDS ${_gen}/changelog.gz ${_gen}/kestrava.1.gz)

install(FILES ${_gen}/${KESTRAVA_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_gen}/kestrava.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES copyright ${_gen}/changelog.gz DESTINATION ${_doc_dir})

# The Debian package: kestrava_<version>_amd64.deb, its dependencies computed from the
# program's libraries by dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrava)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR ${KESTRAVA_PUBLISHER})
set(CPACK_PACKAGE_CONTACT ${KESTRAVA_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "client for a subscription proxy service")
# CPack puts the summary in front of this text and indents its lines.
string(CONFIGURE [=[Kestrava signs in to a subscription proxy service, fetches the user's
sing-box subscription and lists its proxy nodes with their latency.
Connecting runs the sing-box engine with the chosen node and points the
desktop's proxy settings at the engine's local listener, @KESTRAVA_LISTENER@.]=]
       CPACK_DEBIAN_PACKAGE_DESCRIPTION @ONLY)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${KESTRAVA_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
