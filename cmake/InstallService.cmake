# Runs at install time (cmake --install, cpack): installs quorvane-check's systemd unit and its
# example config for the prefix that this install uses, so that the unit names the binary and
# the config where they really are. A build tree's CMAKE_INSTALL_PREFIX defaults to /usr/local,
# while the Debian package installs under /usr and keeps its config in /etc.
# Set beforehand by the install rules: QUORVANE_SOURCE_DIR, QUORVANE_STAGE_DIR, QUORVANE_BINDIR.

set(_prefix "${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${QUORVANE_BINDIR}")
  set(_bindir "${QUORVANE_BINDIR}")
else()
  set(_bindir "${_prefix}/${QUORVANE_BINDIR}")
endif()
# The same rule as GNUInstallDirs: the system prefixes keep their config in /etc.
if(_prefix STREQUAL "/" OR _prefix STREQUAL "/usr")
  set(_sysconfdir "/etc")
elseif(_prefix MATCHES "^/opt/")
  set(_sysconfdir "/etc${_prefix}")
else()
  set(_sysconfdir "${_prefix}/etc")
endif()
string(REGEX REPLACE "^/$" "" _unitroot "${_prefix}")

set(QUORVANE_UNIT_BINDIR "${_bindir}")
set(QUORVANE_UNIT_CONFIG "${_sysconfdir}/quorvane/quorvane-check.yml")
configure_file("${QUORVANE_SOURCE_DIR}/packaging/quorvane-check.service.in"
               "${QUORVANE_STAGE_DIR}/quorvane-check.service" @ONLY)
file(INSTALL DESTINATION "${_unitroot}/lib/systemd/system" TYPE FILE
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
     FILES "${QUORVANE_STAGE_DIR}/quorvane-check.service")
# An operator's config is never overwritten by installing again (the package's copy is a
# conffile, which dpkg looks after).
set(_config "$ENV{DESTDIR}${QUORVANE_UNIT_CONFIG}")
if(EXISTS "${_config}")
  message(STATUS "Keeping: ${_config}")
else()
  file(INSTALL DESTINATION "${_sysconfdir}/quorvane" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES "${QUORVANE_SOURCE_DIR}/examples/quorvane-check.yml")
endif()
