# Writes, at configure time, what CMake knows of each layer for cmake/CheckLayers.cmake: its
# folder, the layers it declares (all, and those PUBLIC), its sources and tests, and what its
# test executable links. A layer is a folder under internal/ with a CMakeLists.txt that
# declares the library quorvane_<folder name>. Included once every layer is declared.

# Dependencies that layers include and do not declare yet, declared here until their own
# CMakeLists.txt names them.
target_link_libraries(quorvane_turncheck PUBLIC quorvane_logging)  # turncheck.h includes logging.h
target_link_libraries(quorvane_checkreport PUBLIC quorvane_errors)  # checkreport.h includes errors.h

function(quorvane_layer_manifest file)
  file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR} CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/internal/*/CMakeLists.txt)
  set(layers "")
  set(text "")
  foreach(list ${lists})
    get_filename_component(dir ${list} DIRECTORY)
    get_filename_component(name ${dir} NAME)
    list(APPEND layers ${name})
    string(APPEND text "set(LAYER_${name}_DIR \"${dir}\")\n")
    if(NOT TARGET quorvane_${name})
      string(APPEND text "set(LAYER_${name}_MISSING TRUE)\n")
      continue()
    endif()
    get_target_property(type quorvane_${name} TYPE)
    get_target_property(interface quorvane_${name} INTERFACE_LINK_LIBRARIES)
    if(type STREQUAL "INTERFACE_LIBRARY")
      set(all ${interface})
      set(sources "")
    else()
      get_target_property(all quorvane_${name} LINK_LIBRARIES)
      get_target_property(sources quorvane_${name} SOURCES)
    endif()
    # A static library's private dependencies stand in its interface as $<LINK_ONLY:...>.
    set(public "")
    foreach(dep ${interface})
      if(NOT dep MATCHES "^\\$<LINK_ONLY:")
        list(APPEND public ${dep})
      endif()
    endforeach()
    get_target_property(tests quorvane_${name} QUORVANE_LAYER_TESTS)
    set(testDeps "")
    if(TARGET ${name}_test)
      get_target_property(testDeps ${name}_test LINK_LIBRARIES)
    endif()
    foreach(var all public sources tests testDeps)
      if(NOT ${var})
        set(${var} "")
      endif()
    endforeach()
    string(APPEND text "set(LAYER_${name}_DEPS \"${all}\")\nset(LAYER_${name}_PUBLIC \"${public}\")\n"
                       "set(LAYER_${name}_SOURCES \"${sources}\")\nset(LAYER_${name}_TESTS \"${tests}\")\n"
                       "set(LAYER_${name}_TEST_DEPS \"${testDeps}\")\n")
  endforeach()
  file(WRITE ${file} "# Written by cmake/LayerManifest.cmake.\nset(LAYERS \"${layers}\")\n${text}")
endfunction()
