# Debian packages made by cpack from the install rules: "velk-launcher" (the launcher, its
# desktop entry, icons and licence texts) and "velk-server" (the server, its systemd unit, the
# configuration under /etc/velk-server and the maintainer scripts that make its user and
# state folder). From a configured build tree:
#   cpack --config BUILD/CPackConfig.cmake -B BUILD/packages
#   apt install ./BUILD/packages/velk-server_*.deb
set(velk_packaging ${PROJECT_SOURCE_DIR}/packaging)

# The server's own files.
install(FILES ${velk_packaging}/server/velk-server.service DESTINATION lib/systemd/system
        COMPONENT server)
install(FILES ${velk_packaging}/server/server.json DESTINATION /etc/velk-server
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/server/README.md DESTINATION share/doc/velk-server
        COMPONENT server)
install(FILES ${velk_packaging}/copyright DESTINATION share/doc/velk-server COMPONENT server)

# The licences of what the launcher carries (also shown in its licences dialog).
install(FILES ${velk_packaging}/copyright ${PROJECT_SOURCE_DIR}/resources/licenses/noto-ofl.txt
              ${PROJECT_SOURCE_DIR}/resources/licenses/comfortaa-note.txt
        DESTINATION share/doc/velk-launcher COMPONENT launcher)
install(FILES ${VELK_7ZIP_LICENSE} DESTINATION share/doc/velk-launcher RENAME 7zip-copyright
        COMPONENT launcher)
install(FILES ${VELK_GENERATED_DIR}/resources/runtime-notice.html
        DESTINATION share/doc/velk-launcher COMPONENT launcher)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL launcher server)
set(CPACK_PACKAGE_NAME velk)
set(CPACK_PACKAGE_VENDOR "Velk")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The first line of both packages' descriptions; the rest is each package's own.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velk Tolvane Installer and the Velk launcher server")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Velk <launcher@velk.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VELK_SITE_URL}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME velk-launcher)
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_SECTION games)
# The window needs Qt's platform plugins (xcb, wayland), which libqt6gui6 only recommends.
set(CPACK_DEBIAN_LAUNCHER_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_LAUNCHER_DESCRIPTION
    "The launcher and installer of the Tolvane emote mod for AFOP.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME velk-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
# 7-Zip unpacks published releases; adduser makes the service's user.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, 7zip")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "postgresql")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${velk_packaging}/server/postinst ${velk_packaging}/server/prerm
    ${velk_packaging}/server/postrm ${velk_packaging}/server/conffiles)
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "The HTTPS server the Velk launcher talks to: release catalog, downloads,\nsign-in, and the admin commands that publish. Runs as a hardened systemd\nservice; SQLite on one machine or PostgreSQL for several instances.")

include(CPack)
