# Debian package: `cpack -G DEB` in the build directory gives
# vorn-desktop_<version>_amd64.deb. Dependencies are computed from the
# binary by dpkg-shlibdeps.
include(GNUInstallDirs)

set(_pkg_dir "${CMAKE_BINARY_DIR}/packaging")
configure_file(packaging/vorn.desktop.in "${_pkg_dir}/${VORN_APP_ID}.desktop" @ONLY)
configure_file(packaging/vorn.metainfo.xml.in "${_pkg_dir}/${VORN_APP_ID}.metainfo.xml" @ONLY)
configure_file(packaging/copyright "${_pkg_dir}/copyright" COPYONLY)

install(FILES "${_pkg_dir}/${VORN_APP_ID}.desktop" DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES "${_pkg_dir}/${VORN_APP_ID}.metainfo.xml" DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
foreach(_icon 32x32:32x32 128x128:128x128 128x128@2x:256x256)
  string(REPLACE ":" ";" _pair "${_icon}")
  list(GET _pair 0 _file)
  list(GET _pair 1 _size)
  install(FILES "icons/${_file}.png" DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${_size}/apps
          RENAME "${VORN_APP_ID}.png")
endforeach()

# Debian policy: a copyright file, a compressed changelog and a compressed
# manual page for the executable.
find_program(GZIP_EXECUTABLE gzip REQUIRED)
foreach(_doc changelog vorn.1)
  add_custom_command(OUTPUT "${_pkg_dir}/${_doc}.gz"
                     COMMAND ${GZIP_EXECUTABLE} -9nc "${CMAKE_CURRENT_SOURCE_DIR}/packaging/${_doc}" > "${_pkg_dir}/${_doc}.gz"
                     DEPENDS "packaging/${_doc}" VERBATIM)
endforeach()
add_custom_target(vorn_package_docs ALL DEPENDS "${_pkg_dir}/changelog.gz" "${_pkg_dir}/vorn.1.gz")
install(FILES "${_pkg_dir}/copyright" "${_pkg_dir}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/vorn-desktop)
install(FILES "${_pkg_dir}/vorn.1.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn-desktop)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorn maintainers <maintainers@${VORN_SERVICE_HOST}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "vorn desktop app")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Desktop companion of the vorn clip service. It shows the service's clip\npage and lets it cut sections of YouTube videos into MP4 clips and upload\nthem to cloud storage.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The web process's sandbox: the engine runs it through these two programs.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bubblewrap, xdg-dbus-proxy")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://${VORN_SERVICE_HOST}/")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_SET_DESTDIR OFF)
include(CPack)
