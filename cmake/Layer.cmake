# quorvane_layer(NAME name SOURCES ... [DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Declares the library quorvane_<name> for one folder under internal/ and, when the
# suite is built, one GoogleTest executable <name>_test from the TESTS sources.
function(quorvane_layer)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(quorvane_${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(quorvane_${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(quorvane_${L_NAME} PUBLIC ${L_DEPS})
  if(QUORVANE_TESTS AND L_TESTS)
    add_executable(${L_NAME}_test ${L_TESTS})
    target_link_libraries(${L_NAME}_test PRIVATE quorvane_${L_NAME} ${L_TEST_DEPS} GTest::gtest_main GTest::gmock)
    # Named after the layer, so that suites of the same name in two layers stay apart.
    gtest_discover_tests(${L_NAME}_test DISCOVERY_TIMEOUT 30 TEST_PREFIX "${L_NAME}." PROPERTIES LABELS unit)
  endif()
endfunction()
