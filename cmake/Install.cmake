# Where `cmake --install` and the Debian package put the Agent: the programs,
# the client library with its header and pkg-config file, the systemd user
# units (the socket starts the Agent for the main app's first connection), the
# XDG autostart entry for desktops without a systemd user session, the man
# pages and the tray icon. Files that name install paths are written at install
# time, so that `cmake --install --prefix DIR` and DESTDIR lay out a tree that
# works where it lands.
#
# Two components, two Debian packages: "runtime" (quorvandel-agent: the
# programs, the shared library they and the main app load, units, autostart,
# man pages, icon) and "development" (libquorvandel-applink-dev: the header,
# the pkg-config file and the library's link name).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

install(TARGETS quorvandel-agent quorvandel-agentctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quorvandel-http quorvandel-preview LIBRARY DESTINATION ${QV_MODULE_INSTALL_DIR})
if(TARGET quorvandel-applink)
  install(TARGETS quorvandel-applink
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
  install(TARGETS quorvandel-applink
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY COMPONENT development)
  file(GLOB QV_CLIENT_HEADERS ${PROJECT_SOURCE_DIR}/src/client/*.h)
  install(FILES ${QV_CLIENT_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorvandel
    COMPONENT development)
endif()

# The man pages: each program's own --help, then the hand-written rest
# (docs/man/NAME.1.in), so that the page says what the program says.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QV_MAN_PAGES)
foreach(program IN ITEMS quorvandel-agent quorvandel-agentctl)
  if(program STREQUAL "quorvandel-agent")
    set(summary "tray helper of the Quorvandel meeting app")
  else()
    set(summary "talk to the Quorvandel Agent over the app link, as the main app does")
  endif()
  set(page "${PROJECT_BINARY_DIR}/man/${program}.1")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/make-man.py" "$<TARGET_FILE:${program}>"
      ${program} "${summary}" "${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in" "${page}" ${PROJECT_VERSION}
    DEPENDS ${program} "${PROJECT_SOURCE_DIR}/scripts/make-man.py" "${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in"
    COMMENT "Writing the man page of ${program}" VERBATIM)
  list(APPEND QV_MAN_PAGES "${page}")
endforeach()
add_custom_target(man-pages ALL DEPENDS ${QV_MAN_PAGES})
install(FILES ${QV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/systemd/quorvandel-agent.socket DESTINATION lib/systemd/user)
install(FILES resources/images/statusItem_notInMeeting.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quorvandel-agent.svg)

# The service names the Agent's path, the pkg-config file the library's: both
# follow the prefix given at install time. The autostart entry belongs in
# /etc/xdg when the prefix is /usr.
if(TARGET quorvandel-applink)
  set(QV_HAS_CLIENT_LIBRARY ON)
else()
  set(QV_HAS_CLIENT_LIBRARY OFF)
endif()
set(QV_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(QV_STAGING_DIR "${PROJECT_BINARY_DIR}/install-staging")
set(QV_INSTALL_PATHS "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(CMAKE_INSTALL_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(CMAKE_INSTALL_FULL_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(CMAKE_INSTALL_FULL_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")")
if(QV_HAS_CLIENT_LIBRARY AND EXISTS "${QV_PACKAGING_DIR}/quorvandel-applink.pc.in")
  install(CODE "${QV_INSTALL_PATHS}
    configure_file(\"${QV_PACKAGING_DIR}/quorvandel-applink.pc.in\"
      \"${QV_STAGING_DIR}/quorvandel-applink.pc\" @ONLY)
    file(INSTALL \"${QV_STAGING_DIR}/quorvandel-applink.pc\"
      DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")"
    COMPONENT development)
endif()
install(CODE "${QV_INSTALL_PATHS}
  configure_file(\"${QV_PACKAGING_DIR}/systemd/quorvandel-agent.service.in\"
    \"${QV_STAGING_DIR}/quorvandel-agent.service\" @ONLY)
  file(INSTALL \"${QV_STAGING_DIR}/quorvandel-agent.service\"
    DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/user\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(qv_sysconfdir \"/etc\")
  else()
    set(qv_sysconfdir \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL \"${QV_PACKAGING_DIR}/autostart/quorvandel-agent.desktop\"
    DESTINATION \"\${qv_sysconfdir}/xdg/autostart\")
")

# The Debian packages: `cpack -G DEB` in the build folder (or the `package`
# target) writes quorvandel-agent_VERSION_ARCH.deb and
# libquorvandel-applink-dev_VERSION_ARCH.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvandel-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quorvandel)
set(CPACK_PACKAGE_CONTACT "Quorvandel <support@quorvandel.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installs through DESTDIR with the prefix /usr, so that the files written at
# install time name /usr and the autostart entry lands in /etc/xdg.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime)
if(QV_HAS_CLIENT_LIBRARY)
  list(APPEND CPACK_COMPONENTS_ALL development)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME quorvandel-agent)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "Tray helper of the Quorvandel meeting app: uploads meeting content, meeting tools")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src/client")
# dig answers the public-address lookup; the libraries come from shlibdeps.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "bind9-dnsutils")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "systemd, qt6-wayland")
# A Secret Service keeps the secrets the settings leave out (libsecret comes from shlibdeps).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "gnome-keyring | keepassxc | kwalletmanager")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${QV_PACKAGING_DIR}/debian/postinst;${QV_PACKAGING_DIR}/debian/prerm")

# The pkg-config file requires Qt6Core and Qt6Network, whose .pc files (and
# the headers AppLinkClient.h includes) come with qt6-base-dev.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvandel-applink-dev)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "Client library of the Quorvandel Agent's app link: header and pkg-config file")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "quorvandel-agent (= ${PROJECT_VERSION}), qt6-base-dev")
include(CPack)
