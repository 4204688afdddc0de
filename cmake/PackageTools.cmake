# Read by cpack before it builds each package. Without dpkg-shlibdeps, cpack would quietly
# leave out of the Depends field every library the programs link (libgnutls30, which Package.cmake
# names, would stand alone), and the package would install where its programs cannot run;
# without file, it could not tell which files are programs.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(QUORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(QUORVANE_FILE_PROGRAM file)
  if(NOT QUORVANE_DPKG_SHLIBDEPS OR NOT QUORVANE_FILE_PROGRAM)
    message(FATAL_ERROR "the Debian package needs dpkg-shlibdeps and file to compute its dependencies: "
                        "bash scripts/setup --package installs them (packages dpkg-dev and file)")
  endif()
endif()
