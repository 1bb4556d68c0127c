# The Windows build: the platform layer with its Windows sources, and its
# tests, run by ctest under Wine in a private prefix that the first test
# makes and the last one ends.
set(CMAKE_INSTALL_PREFIX ${CMAKE_BINARY_DIR}/install CACHE PATH "" FORCE)
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
find_package(Threads REQUIRED)

# GoogleTest from Debian's sources, built by the cross compiler.
set(QUILLON_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${QUILLON_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
set(QUILLON_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_executable(wine_idle ${CMAKE_SOURCE_DIR}/cmake/wine_idle.cpp)
add_test(NAME wine_session_start
         COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-session.sh start ${QUILLON_WINEPREFIX} $<TARGET_FILE:wine_idle>)
add_test(NAME wine_session_stop COMMAND ${CMAKE_SOURCE_DIR}/cmake/wine-session.sh stop ${QUILLON_WINEPREFIX})
set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session LABELS windows TIMEOUT 180)
set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session LABELS windows TIMEOUT 60)

# quillon_windows_test(NAME SOURCES ... [LIBS ...] [NOT_UNDER_WINE])
# One ctest entry per test program, run under Wine. With NOT_UNDER_WINE the
# program's cases named NotUnderWine* get an entry of their own, labelled
# not-under-wine: they check what only a Windows machine shows, and skip
# themselves under Wine, saying why.
function(quillon_windows_test name)
  cmake_parse_arguments(T "NOT_UNDER_WINE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} platform_test_hooks GTest::gmock GTest::gtest_main)
  set(env "WINEPREFIX=${QUILLON_WINEPREFIX}")
  add_test(NAME ${name} COMMAND ${name} --gtest_filter=-*.NotUnderWine*)
  set_tests_properties(${name} PROPERTIES LABELS "windows;unit" TIMEOUT 120 ENVIRONMENT "${env}"
                       FIXTURES_REQUIRED wine_session)
  if(T_NOT_UNDER_WINE)
    add_test(NAME ${name}_not_under_wine COMMAND ${name} --gtest_filter=*.NotUnderWine*)
    set_tests_properties(${name}_not_under_wine PROPERTIES LABELS "windows;not-under-wine" TIMEOUT 120
                         ENVIRONMENT "${env}" FIXTURES_REQUIRED wine_session
                         SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  endif()
endfunction()

add_subdirectory(platform)
