# Where `cmake --install` and the Debian package put the Agent: the programs,
# the client library with its header and pkg-config file, the systemd user
# units (the socket starts the Agent for the main app's first connection), the
# XDG autostart entry for desktops without a systemd user session, the man
# pages, the bash completion of agentctl, the tray icon and the documentation.
# Files that name install paths are written at install time, so that
# `cmake --install --prefix DIR` and DESTDIR lay out a tree that works where
# it lands.
#
# Two components, two Debian packages: "runtime" (quorvandel-agent: the
# programs, the shared library they and the main app load, units, autostart,
# man pages, completion, icon, docs/*.md) and "development"
# (libquorvandel-applink-dev: the header, the pkg-config file and the
# library's link name). Each has its copyright file and changelog.
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)

# The programs find the client library beside them, relative to their own
# folder ($ORIGIN), so that a tree installed under any prefix runs as it is.
file(RELATIVE_PATH QV_LIBDIR_FROM_PROGRAM
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(quorvandel-agent quorvandel-agentctl PROPERTIES
  INSTALL_RPATH "$ORIGIN/${QV_LIBDIR_FROM_PROGRAM}")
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
# (docs/man/NAME.1.in), so that the page says what the program says;
# compressed the way Debian wants them (gzip -9n: no name, no time stamp).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(QV_GZIP gzip REQUIRED)
set(QV_MAN_PAGES)
foreach(program IN ITEMS quorvandel-agent quorvandel-agentctl)
  if(program STREQUAL "quorvandel-agent")
    set(summary "tray helper of the Quorvandel meeting app")
  else()
    set(summary "talk to the Quorvandel Agent over the app link, as the main app does")
  endif()
  set(page "${PROJECT_BINARY_DIR}/man/${program}.1")
  add_custom_command(OUTPUT "${page}.gz"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
    COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
      ${Python3_EXECUTABLE} "${PROJECT_SOURCE_DIR}/scripts/make-man.py" "$<TARGET_FILE:${program}>"
      ${program} "${summary}" "${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in" "${page}" ${PROJECT_VERSION}
    COMMAND ${QV_GZIP} -9nf "${page}"
    DEPENDS ${program} "${PROJECT_SOURCE_DIR}/scripts/make-man.py" "${PROJECT_SOURCE_DIR}/docs/man/${program}.1.in"
    COMMENT "Writing the man page of ${program}" VERBATIM)
  list(APPEND QV_MAN_PAGES "${page}.gz")
endforeach()
add_custom_target(man-pages ALL DEPENDS ${QV_MAN_PAGES})
install(FILES ${QV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/systemd/quorvandel-agent.socket DESTINATION lib/systemd/user)
install(FILES packaging/bash-completion/quorvandel-agentctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES resources/images/statusItem_notInMeeting.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME quorvandel-agent.svg)

# docs/*.md with the runtime package (the man pages point there); the
# copyright file and the changelog (gzip -9n) in each package's folder.
set(QV_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvandel-agent)
file(GLOB QV_DOCS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${QV_DOCS} DESTINATION ${QV_DOC_INSTALL_DIR})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog QV_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT QV_CHANGELOG_TOP MATCHES "^quorvandel-agent \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${QV_CHANGELOG_TOP}', not version ${PROJECT_VERSION}")
endif()
set(QV_CHANGELOG "${PROJECT_BINARY_DIR}/packaging/changelog.gz")
add_custom_command(OUTPUT "${QV_CHANGELOG}"
  COMMAND ${CMAKE_COMMAND} -E copy "${PROJECT_SOURCE_DIR}/packaging/debian/changelog"
    "${PROJECT_BINARY_DIR}/packaging/changelog"
  COMMAND ${QV_GZIP} -9nf "${PROJECT_BINARY_DIR}/packaging/changelog"
  DEPENDS "${PROJECT_SOURCE_DIR}/packaging/debian/changelog"
  COMMENT "Compressing the changelog" VERBATIM)
add_custom_target(changelog ALL DEPENDS "${QV_CHANGELOG}")
foreach(component IN ITEMS runtime development)
  if(component STREQUAL "runtime")
    set(folder ${QV_DOC_INSTALL_DIR})
  elseif(TARGET quorvandel-applink)
    set(folder ${CMAKE_INSTALL_DATAROOTDIR}/doc/libquorvandel-applink-dev)
  else()
    continue()
  endif()
  install(FILES packaging/debian/copyright DESTINATION ${folder} COMPONENT ${component})
  install(FILES "${QV_CHANGELOG}" DESTINATION ${folder} RENAME changelog.gz COMPONENT ${component})
endforeach()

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
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Tray helper of the Quorvandel meeting app
The Quorvandel Agent runs beside the desktop meeting app as a tray icon with
menus: it uploads meeting content (files, screen notes, logos, with their
thumbnails) to an S3 bucket, resuming after restarts, and relays usage
analytics. The meeting app drives it over a local socket, which a systemd user
unit opens for every user.
.
This package holds the Agent, its command line client quorvandel-agentctl
and the client library libquorvandel-applink.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION net)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${PROJECT_BINARY_DIR}/src/client")
# dig answers the public-address lookup; the libraries come from shlibdeps.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "bind9-dnsutils")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "systemd, qt6-wayland")
# bash-completion loads agentctl's completion when it is first needed.
# A Secret Service keeps the secrets the settings leave out (libsecret comes from shlibdeps).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "bash-completion, gnome-keyring | keepassxc | kwalletmanager")
# The shlibs file tells dpkg-shlibdeps of the main app's package which
# package brings libquorvandel-applink.so.1; the triggers file runs ldconfig
# after the library came or went; conffiles names everything in /etc.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  "${QV_PACKAGING_DIR}/debian/postinst;${QV_PACKAGING_DIR}/debian/postrm;${QV_PACKAGING_DIR}/debian/conffiles;${QV_PACKAGING_DIR}/debian/triggers")

# The pkg-config file requires Qt6Core and Qt6Network, whose .pc files (and
# the headers AppLinkClient.h includes) come with qt6-base-dev.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquorvandel-applink-dev)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Quorvandel Agent's client library: development files
libquorvandel-applink is the meeting app's side of the Quorvandel Agent's app
link, the local socket through which the app drives the Agent.
.
This package holds its header, its pkg-config file and the library's link
name, for building the meeting app.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "quorvandel-agent (= ${PROJECT_VERSION}), qt6-base-dev")
include(CPack)
