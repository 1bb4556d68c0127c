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
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    STAND_IN_DIR="${STAND_IN_DIR}"
    SOURCE_ROOT="${CMAKE_SOURCE_DIR}"
    BUILD_ROOT="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()
