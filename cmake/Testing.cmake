include(GoogleTest)

# Tests and benchmarks are built only with this switch: `make test` turns it
# on, `make run`'s first configure and a packaging build leave it off. Off,
# their targets stay defined (so the folders' lists read the same) but out
# of the default build, and ctest has no entry for them.
option(QUILLON_BUILD_TESTS "build the tests, their helper programs and the benchmarks" ON)

# quillon_test_only(TARGET...): targets that only tests use, left out of the
# default build without QUILLON_BUILD_TESTS.
function(quillon_test_only)
  if(NOT QUILLON_BUILD_TESTS)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# quillon_test_support(NAME SOURCES ... LIBS ...): a library of test
# support (a testing/ folder), compiled once and linked only into tests.
function(quillon_test_support name)
  cmake_parse_arguments(S "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${S_SOURCES})
  target_link_libraries(${name} PUBLIC ${S_LIBS} platform_testing GTest::gmock GTest::gtest)
  target_compile_definitions(${name} PRIVATE
    STAND_IN_DIR="${STAND_IN_DIR}"
    SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    BUILD_ROOT="${CMAKE_BINARY_DIR}")
  quillon_test_only(${name})
endfunction()

# quillon_test(NAME SOURCES... LIBS... [LABELS ...] [TIMEOUT s])
# Every test gets a label telling what it needs (unit, needs-root, real-engine,
# needs-display) and a time limit. The limit is a bound for a hang only: a
# case of 15 s here took over 60 s on a machine loaded to four times its
# cores.
function(quillon_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_test_hooks platform_testing GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    STAND_IN_DIR="${STAND_IN_DIR}"
    SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    BUILD_ROOT="${CMAKE_BINARY_DIR}")
  # Display tests each start their own X server and pick a free display
  # number; run them one at a time so two never race for the same number.
  set(serial FALSE)
  if("needs-display" IN_LIST T_LABELS)
    set(serial TRUE)
  endif()
  quillon_test_only(${name})
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} RUN_SERIAL ${serial})
endfunction()

# quillon_package(TARGET LIBS ... [TEST_LIBS ...] [SUBDIRS ...])
# A library from every .cpp file of the calling folder and of its SUBDIRS,
# and one test program per *_test.cpp file beside them (named by the file
# alone, wherever it lies). The file name tells what a test needs:
# *_root_test.cpp → needs-root, *_engine_test.cpp → real-engine,
# *_display_test.cpp → needs-display, anything else → unit.
function(quillon_package target)
  cmake_parse_arguments(P "" "" "LIBS;TEST_LIBS;INCLUDES;SUBDIRS" ${ARGN})
  set(patterns ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${P_SUBDIRS})
    list(APPEND patterns ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${patterns})
  set(tests ${sources})
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
  else()
    add_library(${target} INTERFACE)
  endif()
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
  else()
    set(scope PUBLIC)
  endif()
  target_include_directories(${target} ${scope} ${P_INCLUDES})
  target_link_libraries(${target} ${scope} ${P_LIBS})
  foreach(test_src ${tests})
    get_filename_component(test_name ${test_src} NAME_WE)
    set(label unit)
    if(test_name MATCHES "_root_test$")
      set(label needs-root)
    elseif(test_name MATCHES "_engine_test$")
      set(label real-engine)
    elseif(test_name MATCHES "_display_test$")
      set(label needs-display)
    endif()
    quillon_test(${target}_${test_name} SOURCES ${test_src} LIBS ${target} ${P_TEST_LIBS} LABELS ${label})
  endforeach()
endfunction()

# quillon_python_test(NAME SCRIPT LABELS ... TIMEOUT s [RUN_SERIAL] [ENV ...])
# The test NAME runs the calling folder's Python SCRIPT with korvald as a
# real process: the generated contract, daemon/tests and the calling folder
# on PYTHONPATH, the service, the stand-ins, and the real engine and Xray
# server where scripts/install-*.sh built them (the tests that need them
# skip without them), and ENV.
function(quillon_python_test name script)
  cmake_parse_arguments(T "RUN_SERIAL" "TIMEOUT" "LABELS;ENV" ${ARGN})
  if(NOT QUILLON_BUILD_TESTS)
    return()
  endif()
  set(python_path ${CONTRACT_PYTHON_DIR} ${CMAKE_SOURCE_DIR}/daemon/tests ${CMAKE_CURRENT_SOURCE_DIR})
  list(REMOVE_DUPLICATES python_path)
  list(JOIN python_path ":" python_path)
  set(env
    "PYTHONPATH=${python_path}"
    "PYTHONDONTWRITEBYTECODE=1"
    "KORVALD_BIN=$<TARGET_FILE:korvald>"
    "KORVALD_RECORDED_REACH_BIN=$<TARGET_FILE:korvald_recorded_reach>"
    "STAND_IN_DIR=${STAND_IN_DIR}"
    "SINGBOX_ENGINE=${CMAKE_BINARY_DIR}/engines/bin/sing-box"
    "XRAY_SERVER=${CMAKE_BINARY_DIR}/engines/bin/xray"
    ${T_ENV})
  add_test(NAME ${name} COMMAND ${PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/${script})
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
