# quorvane_layer(NAME name SOURCES ... [DEPS [PUBLIC] ... [PRIVATE ...]] [TESTS ...] [TEST_DEPS ...])
# Declares the library quorvane_<name> for one folder under internal/ and, when the suite is
# built, one GoogleTest executable <name>_test from the TESTS sources.
# DEPS names every layer and library that the layer's files include, and nothing else (the
# test layers.DeclaredDependencies holds the folders to that): PUBLIC those its headers include,
# which whoever includes them needs as well; PRIVATE those only its sources include. Names
# before either keyword are PUBLIC.
function(quorvane_layer)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(quorvane_${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(quorvane_${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  if(L_DEPS)
    list(GET L_DEPS 0 first)
    if(NOT first MATCHES "^(PUBLIC|PRIVATE)$")
      list(PREPEND L_DEPS PUBLIC)
    endif()
    target_link_libraries(quorvane_${L_NAME} ${L_DEPS})
  endif()
  set_property(TARGET quorvane_${L_NAME} PROPERTY QUORVANE_LAYER_TESTS ${L_TESTS})
  if(QUORVANE_TESTS AND L_TESTS)
    add_executable(${L_NAME}_test ${L_TESTS})
    target_link_libraries(${L_NAME}_test PRIVATE quorvane_${L_NAME} ${L_TEST_DEPS} GTest::gtest_main GTest::gmock)
    quorvane_layer_tests(${L_NAME})
  endif()
endfunction()

# Suites of the layers' tests that start real servers in SetUpTestSuite and share them among
# their cases: such a suite runs as one ctest entry (one process, so that its servers start
# once), labelled server, while the layer's other tests run one per process, labelled unit.
# name=Suite:Suite...
set(QUORVANE_LAYER_SERVER_SUITES
    "turncheck=AgainstCoturn:AgainstSecuredCoturn"
    "stuncheck=STUNCheckAgainstCoturn"
    "tls=Loopback")

# Registers the tests of <name>_test: each test its own entry "<name>.Suite.Test", labelled unit,
# and each suite of QUORVANE_LAYER_SERVER_SUITES as one entry "<name>.Suite".
function(quorvane_layer_tests name)
  set(serverSuites "")
  foreach(entry ${QUORVANE_LAYER_SERVER_SUITES})
    if(entry MATCHES "^${name}=(.*)$")
      string(REPLACE ":" ";" serverSuites "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT serverSuites)
    # Named after the layer, so that suites of the same name in two layers stay apart.
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}." PROPERTIES LABELS unit)
    return()
  endif()
  set(exclude "")
  foreach(suite ${serverSuites})
    list(APPEND exclude "${suite}.*")
    # A suite that matches no test any more fails rather than passing empty.
    add_test(NAME ${name}.${suite} COMMAND ${name}_test --gtest_filter=${suite}.*)
    set_tests_properties(${name}.${suite} PROPERTIES LABELS server FAIL_REGULAR_EXPRESSION "Running 0 tests from")
  endforeach()
  list(JOIN exclude ":" exclude)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}." TEST_FILTER "-${exclude}"
                       PROPERTIES LABELS unit)
endfunction()
