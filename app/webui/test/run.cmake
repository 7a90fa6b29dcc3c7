# CTest's webui_js: stage the sources, then run Vitest over the store tests and the browser smoke test.
include(${SRC}/stage.cmake)
if(NOT EXISTS "${STAGE}/node_modules/vitest/vitest.mjs")
  message(FATAL_ERROR "the web UI's npm packages are not installed: build the webui_dist target first")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env WEBUI_DIST=${DIST} ${NODE} node_modules/vitest/vitest.mjs run
  WORKING_DIRECTORY ${STAGE}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vitest failed: ${rc}")
endif()
