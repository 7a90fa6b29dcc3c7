# Every zip archive the build makes comes from one packer, cmake/make-zip.js (see there for what
# keeps its bytes the same from build to build).
#
# tessor_zip(OUTPUT <zip> BASE_DIR <folder> [PREFIX <top folder>] FILES <entry>... [DEPENDS <files or targets>...])
#   Packs the entries, paths relative to BASE_DIR (a folder is packed whole; "." packs everything in
#   BASE_DIR at the archive's root), under PREFIX when given. The command depends on the files named
#   that exist when the build is configured; a folder's content and files made later are not
#   tracked, so whatever makes them goes in DEPENDS.

find_program(TESSOR_NODE node REQUIRED)
set(TESSOR_MAKE_ZIP "${CMAKE_CURRENT_LIST_DIR}/make-zip.js")

function(tessor_zip)
  cmake_parse_arguments(ARG "" "OUTPUT;BASE_DIR;PREFIX;COMMENT" "FILES;DEPENDS" ${ARGN})
  if(NOT ARG_OUTPUT OR NOT ARG_BASE_DIR OR NOT ARG_FILES)
    message(FATAL_ERROR "tessor_zip needs OUTPUT, BASE_DIR and FILES")
  endif()
  set(inputs "")
  foreach(f IN LISTS ARG_FILES)
    if(EXISTS "${ARG_BASE_DIR}/${f}" AND NOT IS_DIRECTORY "${ARG_BASE_DIR}/${f}")
      list(APPEND inputs "${ARG_BASE_DIR}/${f}")
    endif()
  endforeach()
  set(prefix "")
  if(ARG_PREFIX)
    set(prefix "--prefix=${ARG_PREFIX}")
  endif()
  if(NOT ARG_COMMENT)
    file(RELATIVE_PATH shown "${CMAKE_BINARY_DIR}" "${ARG_OUTPUT}")
    set(ARG_COMMENT "Packing ${shown}")
  endif()
  add_custom_command(
    OUTPUT "${ARG_OUTPUT}"
    COMMAND "${TESSOR_NODE}" "${TESSOR_MAKE_ZIP}" "${ARG_OUTPUT}" "${ARG_BASE_DIR}" ${prefix} ${ARG_FILES}
    DEPENDS ${inputs} ${ARG_DEPENDS} "${TESSOR_MAKE_ZIP}"
    COMMENT "${ARG_COMMENT}"
    VERBATIM)
endfunction()
