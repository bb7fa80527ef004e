# Run at install time (install(SCRIPT)), after install(CODE) has set:
#   LIVE_SOURCE_DIR  the source tree
#   LIVE_STAGING     a folder of the build tree for generated files
#   LIVE_BINDIR      the binary's folder below the install prefix
#   LIVE_UNITDIR     the systemd unit folder (absolute)
#   LIVE_CONFDIR     the environment file's folder (absolute)
# Installs the files whose content or fate depends on the install itself:
#   - the unit, its ExecStartPre and ExecStart pointing at the binary under
#     this install's prefix (the package's /usr/bin/live, or a by-hand
#     --prefix);
#   - the environment file, from the example, unless one is there already: a
#     by-hand reinstall never overwrites an edited file (the package marks it
#     a conffile, which dpkg keeps the same way).

file(READ "${LIVE_SOURCE_DIR}/deploy/live.service" unit)
string(REPLACE "/usr/bin/live" "${CMAKE_INSTALL_PREFIX}/${LIVE_BINDIR}/live" unit "${unit}")
string(REPLACE "/etc/live/live.env" "${LIVE_CONFDIR}/live.env" unit "${unit}")
file(WRITE "${LIVE_STAGING}/live.service" "${unit}")
file(INSTALL DESTINATION "${LIVE_UNITDIR}" TYPE FILE
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${LIVE_STAGING}/live.service")

if(EXISTS "$ENV{DESTDIR}${LIVE_CONFDIR}/live.env")
    message(STATUS "Keeping: $ENV{DESTDIR}${LIVE_CONFDIR}/live.env")
else()
    file(MAKE_DIRECTORY "${LIVE_STAGING}/conf")
    configure_file("${LIVE_SOURCE_DIR}/deploy/live.env.example" "${LIVE_STAGING}/conf/live.env"
        COPYONLY)
    # It may hold credentials: readable by root alone, as systemd reads it.
    file(INSTALL DESTINATION "${LIVE_CONFDIR}" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
        FILES "${LIVE_STAGING}/conf/live.env")
endif()
