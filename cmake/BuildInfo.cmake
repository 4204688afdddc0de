# Writes the header that gives quorvane-check and its exporter the commit and the day they were
# built from (QUORVANE_COMMIT, QUORVANE_BUILD_DATE), and rewrites it only when one changes, so
# that a build with nothing new compiles nothing. Runs at every build (cmake -P), as a commit or
# a new day changes nothing that the build tool could see.
#   -DSOURCE_DIR=  the source tree
#   -DOUTPUT=      the header to write
#   -DCOMMIT= -DBUILD_DATE=  set explicitly when not "unknown", and then taken as they are
# The commit is git's (with "-dirty" when tracked files differ from it) when the source tree is
# a git checkout of its own, not a folder inside some other repository. The day is that of
# SOURCE_DATE_EPOCH when it is set, as reproducible builds ask, else today's (UTC) in a git
# checkout; a tree without git and without SOURCE_DATE_EPOCH says "unknown" for both.

cmake_minimum_required(VERSION 3.25)

set(commit "${COMMIT}")
set(date "${BUILD_DATE}")
set(fromGit FALSE)

find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      set(fromGit TRUE)
    endif()
  endif()
endif()

if(commit STREQUAL "unknown" AND fromGit)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(status EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit "${head}")
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND commit "-dirty")
    endif()
  endif()
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH itself when it is set.
if(date STREQUAL "unknown" AND (fromGit OR DEFINED ENV{SOURCE_DATE_EPOCH}))
  string(TIMESTAMP date "%Y-%m-%d" UTC)
endif()

file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "// Written by cmake/BuildInfo.cmake at each build; not to be edited.
#pragma once
#define QUORVANE_COMMIT \"@commit@\"
#define QUORVANE_BUILD_DATE \"@date@\"
" @ONLY)
