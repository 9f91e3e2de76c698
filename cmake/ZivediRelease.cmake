# The module as a release: one version for every program, its resource on win32, the list of
# what a package ships, and the build settings that make two builds of one commit identical.

# ZIVEDI_COMMIT names the commit when the tree has no repository (a package's exported tree).
set(ZIVEDI_COMMIT "" CACHE STRING "The commit's short hash; empty: asked of git at each build")
option(ZIVEDI_REPRODUCIBLE "Build paths and link times left out of the binaries" OFF)

set(ZIVEDI_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
set(ZIVEDI_VERSION_HEADER ${ZIVEDI_GENERATED_DIR}/zivedi_version.h)
# Runs at every build (the commit may have changed), rewrites the header only on a change.
add_custom_target(zivedi_version_header
  COMMAND ${CMAKE_COMMAND} -DOUT=${ZIVEDI_VERSION_HEADER} -DVERSION=${PROJECT_VERSION}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DCOMMIT=${ZIVEDI_COMMIT}
    -P ${CMAKE_SOURCE_DIR}/cmake/WriteVersion.cmake
  BYPRODUCTS ${ZIVEDI_VERSION_HEADER}
  COMMENT "Version of this commit" VERBATIM)
add_library(zivedi_version INTERFACE)
target_include_directories(zivedi_version INTERFACE ${ZIVEDI_GENERATED_DIR})
add_dependencies(zivedi_version zivedi_version_header)

if(ZIVEDI_REPRODUCIBLE)
  # The build tree lies inside the source tree: its own mapping comes last, so that it wins.
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
  if(WIN32)
    add_link_options(-Wl,--no-insert-timestamp)
  endif()
endif()

# zivedi_ship(TARGET DESCRIPTION): TARGET goes into the package, with its version resource.
set_property(GLOBAL PROPERTY ZIVEDI_SHIPPED "")
function(zivedi_ship target description)
  set_property(GLOBAL APPEND PROPERTY ZIVEDI_SHIPPED ${target})
  target_link_libraries(${target} PRIVATE zivedi_version)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZR_FILETYPE 2)  # VFT_DLL
    set(ZR_FILENAME ${target}.dll)
  else()
    set(ZR_FILETYPE 1)  # VFT_APP
    set(ZR_FILENAME ${target}.exe)
  endif()
  set(ZR_NAME ${target})
  set(ZR_DESCRIPTION "${description}")
  set(rc ${ZIVEDI_GENERATED_DIR}/${target}.rc)
  set(res ${ZIVEDI_GENERATED_DIR}/${target}.rc.o)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  # windres is run here, not through CMake's RC language, which would hand it the compilers'
  # options; the object goes to the linker as one more input.
  add_custom_command(OUTPUT ${res}
    COMMAND ${CMAKE_RC_COMPILER} -I ${ZIVEDI_GENERATED_DIR} -O coff -i ${rc} -o ${res}
    DEPENDS ${rc} ${ZIVEDI_VERSION_HEADER} zivedi_version_header VERBATIM)
  add_custom_target(${target}_version_resource DEPENDS ${res})
  add_dependencies(${target} ${target}_version_resource)
  target_link_libraries(${target} PRIVATE ${res})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${res})
endfunction()

# The shipped files of this build, one name a line, for scripts/package.py.
function(zivedi_write_ship_list)
  get_property(targets GLOBAL PROPERTY ZIVEDI_SHIPPED)
  set(text "")
  foreach(t ${targets})
    string(APPEND text "$<TARGET_FILE_NAME:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/shipped.txt CONTENT "${text}")
endfunction()
