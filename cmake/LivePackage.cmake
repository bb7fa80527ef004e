# What `cmake --install` puts where, and the Debian package CPack builds of
# it (scripts/package). The layout is a Debian package's:
#   /usr/bin/live                       the relay (stripped: --strip, or CPack)
#   /lib/systemd/system/live.service    its unit
#   /etc/live/live.env                  its environment (a conffile)
#   /usr/share/live/dashboard/          the demo dashboard
#   /usr/share/live/prometheus/, grafana/  alert rules and dashboards, when
#                                       deploy/ has them
#   /usr/share/doc/live/                README, copyright, changelog, examples
#   /usr/share/man/man1/live.1.gz       the manual page
# The binary, the data and the documents go below the install prefix; the
# unit and the environment file go where systemd and the unit look, whatever
# the prefix (with DESTDIR in front when it is set).

# Installing (and packaging) builds nothing: scripts/package builds the
# targets installed (live, package_documents) instead of the whole tree of
# tests and benchmarks that "all" holds.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(LIVE_INSTALL_UNITDIR "/lib/systemd/system" CACHE PATH "Where the systemd unit is installed")
set(LIVE_INSTALL_CONFDIR "/etc/live" CACHE PATH "Where the unit's environment file is installed")
set(LIVE_PACKAGE_MAINTAINER "live maintainers <live-maintainers@example.org>" CACHE STRING
    "The Debian package's Maintainer field")

set(LIVE_DATADIR ${CMAKE_INSTALL_DATADIR}/live)
set(LIVE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/live)
set(LIVE_STAGING ${PROJECT_BINARY_DIR}/package)

install(CODE "
set(LIVE_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
set(LIVE_STAGING \"${LIVE_STAGING}\")
set(LIVE_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
set(LIVE_UNITDIR \"${LIVE_INSTALL_UNITDIR}\")
set(LIVE_CONFDIR \"${LIVE_INSTALL_CONFDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/LiveInstallFiles.cmake)

file(GLOB LIVE_DASHBOARD_FILES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/dashboard/*)
install(FILES ${LIVE_DASHBOARD_FILES} DESTINATION ${LIVE_DATADIR}/dashboard)
# Monitoring files join the package as they are added to deploy/.
foreach(kind prometheus grafana)
    file(GLOB files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/deploy/${kind}/*)
    if(files)
        install(FILES ${files} DESTINATION ${LIVE_DATADIR}/${kind})
    endif()
endforeach()

# Debian's documents: the changelog and the manual page compressed as its
# policy asks (gzip -9n: no name or time inside, so the same bytes every build).
find_program(LIVE_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/deploy/live.1 ${LIVE_STAGING}/live.1 @ONLY)
add_custom_command(OUTPUT ${LIVE_STAGING}/live.1.gz
    COMMAND ${LIVE_GZIP} -9n -c ${LIVE_STAGING}/live.1 > ${LIVE_STAGING}/live.1.gz
    DEPENDS ${LIVE_STAGING}/live.1 VERBATIM)
add_custom_command(OUTPUT ${LIVE_STAGING}/changelog.gz
    COMMAND ${LIVE_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog
        > ${LIVE_STAGING}/changelog.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog VERBATIM)
add_custom_target(package_documents ALL
    DEPENDS ${LIVE_STAGING}/live.1.gz ${LIVE_STAGING}/changelog.gz)
install(FILES ${LIVE_STAGING}/live.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES
    ${PROJECT_SOURCE_DIR}/README.md
    ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
    ${LIVE_STAGING}/changelog.gz
    DESTINATION ${LIVE_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/live.env.example ${PROJECT_SOURCE_DIR}/deploy/nginx.conf
    DESTINATION ${LIVE_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME live)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME live)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relay of a live-timing feed to browsers")
# CPack puts the summary first and a blank in front of every line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "live keeps one connection to an upstream live-timing service, holds the
merged live state in memory and republishes the feed to any number of
browsers as Server-Sent Events over HTTP/1.1 and cleartext HTTP/2, with
gzip, a driver list and a health check. It is configured by environment
variables (/etc/live/live.env for its systemd unit), and live --check shows
the configuration a start would use.
.
The package also holds a demo dashboard and an nginx example.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LIVE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The runtime dependencies, from the libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
    ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
