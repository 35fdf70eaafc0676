# Desktop integration and the Debian package.
#
# `cmake --install` puts the desktop entry, the AppStream metainfo and the
# application icon (scalable SVG and the hicolor PNG sizes, rendered from
# packaging/veldran.svg at build time) under share/; `cpack -G DEB` in the build
# folder makes veldran_<version>_<arch>.deb with its dependencies computed by
# dpkg-shlibdeps.
include(GNUInstallDirs)


if(TARGET veldran AND TARGET render_svg)
  set(VDR_ICON_SIZES 16 22 24 32 48 64 128 256 512)
  set(VDR_ICON_PNGS)
  foreach(size IN LISTS VDR_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}/veldran.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging/icons/${size}x${size}
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:render_svg>
              ${CMAKE_SOURCE_DIR}/packaging/veldran.svg ${png} ${size} ${size}
      DEPENDS render_svg ${CMAKE_SOURCE_DIR}/packaging/veldran.svg
      COMMENT "Rendering the ${size}x${size} application icon"
      VERBATIM)
    list(APPEND VDR_ICON_PNGS ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(veldran_desktop_icons ALL DEPENDS ${VDR_ICON_PNGS})

  install(FILES ${CMAKE_SOURCE_DIR}/packaging/veldran.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/veldran.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/io.veldran.veldran.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veldran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "VELDRAN")
set(CPACK_PACKAGE_CONTACT "VELDRAN developers <dev@veldran.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Encrypted, verified, restorable backups")
set(CPACK_PACKAGE_DESCRIPTION
  "VELDRAN packs a folder, a file or a wildcard pattern into one encrypted container \
(AES-256-GCM frames under a PBKDF2 key), records it in a history, verifies it and \
restores it into a new folder without overwriting anything. This package holds the \
Qt window (veldran) and the command-line tool (veldran-cli).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's own dialogs and standard buttons in French (the libraries come from shlibdeps).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-translations-l10n, libzxcvbn0")
# Off-site copies of plans go through rclone.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rclone")
include(CPack)
