# The tsan build's suppressions (cmake/tsan.supp, code outside the project only) reach every test:
# the test programs carry them built in, and CTest hands the file to the programs a test starts.
if(TESSOR_SANITIZE STREQUAL "thread")
  set(TESSOR_TSAN_SUPPRESSIONS_FILE "${CMAKE_CURRENT_LIST_DIR}/tsan.supp")
  file(READ "${TESSOR_TSAN_SUPPRESSIONS_FILE}" TESSOR_TSAN_SUPPRESSIONS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSOR_TSAN_SUPPRESSIONS_FILE}")
  configure_file("${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp.in" "${CMAKE_BINARY_DIR}/tsan_suppressions.cpp" @ONLY)
  add_library(tessor_tsan_suppressions OBJECT "${CMAKE_BINARY_DIR}/tsan_suppressions.cpp")
  set(TESSOR_TEST_ENVIRONMENT ENVIRONMENT_MODIFICATION
      "TSAN_OPTIONS=string_append: suppressions=${TESSOR_TSAN_SUPPRESSIONS_FILE}")
endif()

# Every bound a test waits with, CTest's time-outs included, is a safety net: its nominal value times
# one factor for the whole suite, TESSOR_TEST_BOUND_FACTOR: -D at any configure, else the environment
# at the first, else 4. CTest hands the configured factor to every test, which read the variable
# for their own bounds. A slow or busy machine then only makes a failing test take longer to fail.
if(NOT DEFINED TESSOR_TEST_BOUND_FACTOR AND DEFINED ENV{TESSOR_TEST_BOUND_FACTOR}
   AND NOT "$ENV{TESSOR_TEST_BOUND_FACTOR}" STREQUAL "")
  set(TESSOR_TEST_BOUND_FACTOR "$ENV{TESSOR_TEST_BOUND_FACTOR}" CACHE STRING "factor of every test bound")
endif()
set(TESSOR_TEST_BOUND_FACTOR 4 CACHE STRING "factor of every test bound")
set(tessor_bound_factor "${TESSOR_TEST_BOUND_FACTOR}")
if(tessor_bound_factor MATCHES "^-")
  message(FATAL_ERROR "TESSOR_TEST_BOUND_FACTOR=\"${tessor_bound_factor}\" is refused: the factor must be above 0")
elseif(NOT tessor_bound_factor MATCHES "^[0-9]+(\\.[0-9]+)?$")
  message(WARNING "TESSOR_TEST_BOUND_FACTOR=\"${tessor_bound_factor}\" is no number; the bounds use the default factor 4")
  set(tessor_bound_factor 4)
endif()
string(REGEX MATCH "^([0-9]+)(\\.([0-9]+))?$" tessor_bound_match "${tessor_bound_factor}")
# The factor in thousandths, as CMake's arithmetic has only integers.
string(SUBSTRING "${CMAKE_MATCH_3}000" 0 3 tessor_bound_thousandths)
set(tessor_bound_units "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^0+([0-9])" "\\1" tessor_bound_units "${tessor_bound_units}")
string(REGEX REPLACE "^0+([0-9])" "\\1" tessor_bound_thousandths "${tessor_bound_thousandths}")
math(EXPR TESSOR_TEST_BOUND_PERMILLE "${tessor_bound_units} * 1000 + ${tessor_bound_thousandths}")
if(TESSOR_TEST_BOUND_PERMILLE LESS_EQUAL 0)
  message(FATAL_ERROR "TESSOR_TEST_BOUND_FACTOR=\"${tessor_bound_factor}\" is refused: the factor must be at least 0.001")
endif()
# The entry of a test's ENVIRONMENT that gives it the factor its CTest time-out was scaled with.
set(TESSOR_TEST_BOUND_ENV "TESSOR_TEST_BOUND_FACTOR=${tessor_bound_factor}")

# tessor_test_timeout(VAR SECONDS): VAR is SECONDS times the factor, rounded up.
function(tessor_test_timeout var seconds)
  math(EXPR scaled "(${seconds} * ${TESSOR_TEST_BOUND_PERMILLE} + 999) / 1000")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# tessor_subsystem(NAME DEPS ...): one library target per top-level folder.
# Sources are every .cpp under the folder except tests (*_test.cpp), fuzz targets (*_fuzz.cpp)
# and program entries (main.cpp, *_main.cpp). Tests of the folder form one GoogleTest binary
# NAME_tests, registered with CTest.
function(tessor_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(lib_sources ${ARG_EXTRA_SOURCES})
  set(test_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(base "${src}" NAME)
    if(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources "${src}")
    elseif(base MATCHES "_fuzz\\.cpp$" OR base STREQUAL "main.cpp" OR base MATCHES "_main\\.cpp$")
    else()
      list(APPEND lib_sources "${src}")
    endif()
  endforeach()
  if(NOT lib_sources)
    # A folder that has no code yet still gives a library that others can link.
    set(empty "${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp")
    file(CONFIGURE OUTPUT "${empty}" CONTENT "// no sources yet\n")
    set(lib_sources "${empty}")
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    if(TARGET tessor_tsan_suppressions)
      target_link_libraries(${name}_tests PRIVATE tessor_tsan_suppressions)
    endif()
    target_compile_definitions(${name}_tests PRIVATE
      TESSOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TESSOR_BINARY_DIR="${CMAKE_BINARY_DIR}")
    tessor_test_timeout(discovery 60)
    tessor_test_timeout(timeout 300)
    gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT ${discovery}
                         PROPERTIES TIMEOUT ${timeout} ENVIRONMENT "${TESSOR_TEST_BOUND_ENV}" ${TESSOR_TEST_ENVIRONMENT})
  endif()
endfunction()

# A fuzz build instruments all project code for coverage and with ASan/UBSan, so the fuzzers see
# the libraries they drive and not only their own harness; only the fuzz programs link
# libFuzzer's main (tessor_fuzzer below).
if(TESSOR_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TESSOR_FUZZ needs clang (preset fuzz)")
  endif()
  if(TESSOR_SANITIZE STREQUAL "thread")
    message(FATAL_ERROR "TESSOR_FUZZ builds with ASan and UBSan; TESSOR_SANITIZE=thread cannot join them")
  endif()
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>")
  add_link_options(-fsanitize=fuzzer-no-link)
  if(NOT TESSOR_SANITIZE STREQUAL "address")
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined>" -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
  endif()
endif()

# tessor_fuzzer(NAME SOURCE LIBS ...): a libFuzzer target, built only with TESSOR_FUZZ under clang.
# Its seed corpus lies beside the source in testdata/fuzz/<NAME without _fuzz>/ (a fuzzing run
# starts from a copy of it, as libFuzzer writes what it finds into its first folder); the test
# NAME_seeds runs every seed once.
function(tessor_fuzzer name source)
  if(TESSOR_FUZZ)
    add_executable(${name} ${source})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(${name} PRIVATE ${ARGN})
    get_filename_component(dir "${source}" DIRECTORY)
    get_filename_component(dir "${dir}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REGEX REPLACE "_fuzz$" "" corpus_name "${name}")
    set(corpus "${dir}/testdata/fuzz/${corpus_name}")
    file(GLOB seeds CONFIGURE_DEPENDS "${corpus}/*")
    if(NOT seeds)
      message(WARNING "fuzz target ${name} has no seed corpus in ${corpus}")
    else()
      # Seeds named one by one are only run, never added to.
      add_test(NAME ${name}_seeds COMMAND ${name} ${seeds})
    endif()
  endif()
endfunction()
