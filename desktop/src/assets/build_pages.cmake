# Builds the pages in UI_DIR with npm: `npm ci` first when node_modules is
# missing or was installed from another package-lock.json (preferring npm's
# cache: a package it holds is not asked of the registry again), then
# `npm run build` into UI_DIR/dist. npm's output goes to the build's own, and
# a failure fails the build and leaves STAMP as it was, so that the next
# build tries again.
#   cmake -DNPM=... -DUI_DIR=... -DSTAMP=... -P build_pages.cmake
set(lock ${UI_DIR}/package-lock.json)
# The same mark as run-tests.sh keeps: the lock the packages came from.
set(installed_lock ${UI_DIR}/node_modules/.installed-lock)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${lock} ${installed_lock} RESULT_VARIABLE lock_differs
                OUTPUT_QUIET ERROR_QUIET)
if(NOT lock_differs EQUAL 0)
  message(STATUS "pages: installing the packages of package-lock.json (npm ci)")
  execute_process(COMMAND ${NPM} ci --prefer-offline --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE ci_result)
  if(NOT ci_result EQUAL 0)
    message(FATAL_ERROR "pages: npm ci failed (${ci_result}); its output is above")
  endif()
  file(COPY_FILE ${lock} ${installed_lock})
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE build_result)
if(NOT build_result EQUAL 0)
  message(FATAL_ERROR "pages: npm run build failed (${build_result}); its output is above")
endif()
file(TOUCH ${STAMP})
