include(GoogleTest)

# quillon_test(NAME SOURCES... LIBS... [LABELS ...] [TIMEOUT s])
# Every test gets a label telling what it needs (unit, needs-root, real-engine,
# needs-display) and a time limit.
function(quillon_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_test_hooks GTest::gmock GTest::gtest_main)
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
    set(timeout 60)
    if(test_name MATCHES "_root_test$")
      set(label needs-root)
    elseif(test_name MATCHES "_engine_test$")
      set(label real-engine)
      set(timeout 300)
    elseif(test_name MATCHES "_display_test$")
      set(label needs-display)
      set(timeout 300)
    endif()
    quillon_test(${target}_${test_name} SOURCES ${test_src} LIBS ${target} ${P_TEST_LIBS}
                 LABELS ${label} TIMEOUT ${timeout})
  endforeach()
endfunction()
