# The Windows build of the layer: the sources of src/win32, which call the
# Windows interfaces themselves, those of src that hold no POSIX call, and
# the engines' block and the IPv6 block in their WFP forms (built; Wine has
# no filter engine to run them); its tests are those of tests/windows.
file(GLOB PLATFORM_WIN32_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/win32/*.cpp)
add_library(platform STATIC ${PLATFORM_WIN32_SOURCES}
  ${CMAKE_CURRENT_SOURCE_DIR}/src/cancel.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/engine_reach.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/engine_reach_win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/leak_block.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/leak_block_win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/process_spec.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/registry_names.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/service_control.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/shell_open.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/socket_address.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/sys_error.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/windows_command_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/src/windows_tools.cpp)
target_include_directories(platform PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(platform PUBLIC Threads::Threads ws2_32 iphlpapi advapi32 shell32 ole32 netapi32 wininet
                      fwpuclnt rpcrt4)

add_library(platform_test_hooks OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/testing/executable_path_from_env.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/testing/recording_reach_guard.cpp)
target_include_directories(platform_test_hooks PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/testing)
target_link_libraries(platform_test_hooks PUBLIC platform)

file(GLOB PLATFORM_WINDOWS_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/windows/*_test.cpp)
foreach(test_src ${PLATFORM_WINDOWS_TESTS})
  get_filename_component(test_name ${test_src} NAME_WE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${test_src})
  file(STRINGS ${test_src} not_under_wine REGEX "NotUnderWine")
  set(flag "")
  if(not_under_wine)
    set(flag NOT_UNDER_WINE)
  endif()
  quillon_windows_test(platform_windows_${test_name} SOURCES ${test_src} LIBS platform ${flag})
endforeach()
