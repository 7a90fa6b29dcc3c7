# Packs the bridge script into one zip archive under a single top folder. Run with cmake -P and
# SOURCE_DIR, STAGE_DIR, TOP, FILES (separated by "|") and OUTPUT set, and NODE when node is
# there.
#
# The files are staged with fixed modes and listed in sorted order, and every entry gets the same
# time, so the same sources always give the same bytes.

string(REPLACE "|" ";" files "${FILES}")
file(REMOVE_RECURSE "${STAGE_DIR}")
set(entries)
foreach(f IN LISTS files)
  get_filename_component(dir "${f}" DIRECTORY)
  file(COPY "${SOURCE_DIR}/${f}" DESTINATION "${STAGE_DIR}/${TOP}/${dir}"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND entries "${TOP}/${f}")
endforeach()
list(SORT entries)

get_filename_component(out_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${out_dir}")
file(REMOVE "${OUTPUT}.part")
# cmake -E tar reads no ISO 8601 "T" form; this is the same instant. Zip entry times are local
# times, so the zone is fixed as well.
set(ENV{TZ} "UTC")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E tar cf "${OUTPUT}.part" --format=zip "--mtime=2020-07-10 11:54:02 UTC" ${entries}
  WORKING_DIRECTORY "${STAGE_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing ${OUTPUT} failed: ${rc}")
endif()
if(NODE)
  execute_process(COMMAND "${NODE}" "${SOURCE_DIR}/zipstable.js" "${OUTPUT}.part" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "normalising the times in ${OUTPUT} failed: ${rc}")
  endif()
endif()
file(RENAME "${OUTPUT}.part" "${OUTPUT}")
