# cpack -G DEB: one Debian package with both programs, their manual pages and completions,
# quorvane-check's systemd unit and its example config (a conffile, so that an upgrade keeps
# the operator's changes). Dependencies come from dpkg-shlibdeps (package dpkg-dev), but for
# GnuTLS, which dpkg-shlibdeps cannot see (see below).

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvane)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "quorvane")
set(CPACK_PACKAGE_CONTACT "quorvane maintainers <quorvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line probe and exporter for STUN and TURN servers")
# Lines of the description stay within 80 columns, as dpkg and lintian expect.
set(CPACK_PACKAGE_DESCRIPTION
    "quorvane tests whether a STUN server maps the client and whether a TURN
server grants an allocation with the given credentials, and how fast, with
reports in text, JSON or XML. quorvane-check carries datagrams both ways
through two TURN allocations and names the likely cause of a failure; its
exporter mode serves these checks to Prometheus, and the package has a
systemd unit for it (quorvane-check.service, not enabled on install).")

# Installs go to /usr, and the config to /etc. The install runs with DESTDIR set, so that the
# install script sees the package's own prefix rather than a staging directory.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME quorvane)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# quorvane-check opens libgnutls.so.30 with dlopen at its first TLS or DTLS handshake, so the
# library is in no program's DT_NEEDED and dpkg-shlibdeps leaves it out: it is named here, and
# cpack puts dpkg-shlibdeps' list after it. 3.7.3 is the oldest GnuTLS with
# gnutls_ciphersuite_get, which the handshake calls.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libgnutls30 (>= 3.7.3)")
# The system's trust store, which stuns: and turns: checks verify against unless --ca-file (or
# a module's ca_file) names another; without it those checks work with a CA file only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/conffiles;${CMAKE_SOURCE_DIR}/packaging/postinst;${CMAKE_SOURCE_DIR}/packaging/prerm;${CMAKE_SOURCE_DIR}/packaging/postrm")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/PackageTools.cmake")

include(CPack)
