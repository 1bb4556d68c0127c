# Builds the pages in UI_DIR with npm: `npm ci` first when node_modules is
# missing, then `npm run build` into UI_DIR/dist. A failed page build does
# not fail the program's build: the packer then embeds what dist holds, or
# the fallback pages, and says so.
#   cmake -DNPM=... -DUI_DIR=... -DSTAMP=... -P build_pages.cmake
if(NOT EXISTS ${UI_DIR}/node_modules)
  message(STATUS "pages: node_modules missing, running npm ci")
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE ci_result)
  if(NOT ci_result EQUAL 0)
    message(WARNING "pages: npm ci failed (${ci_result}); the program embeds the pages it finds in dist, "
                    "or its fallback pages")
    file(TOUCH ${STAMP})
    return()
  endif()
endif()
execute_process(COMMAND ${NPM} run build WORKING_DIRECTORY ${UI_DIR}
                RESULT_VARIABLE build_result OUTPUT_VARIABLE build_output ERROR_VARIABLE build_output)
if(NOT build_result EQUAL 0)
  string(LENGTH "${build_output}" length)
  if(length GREATER 3000)
    math(EXPR start "${length} - 3000")
    string(SUBSTRING "${build_output}" ${start} 3000 build_output)
  endif()
  message(WARNING "pages: npm run build failed (${build_result}); the program embeds the pages it finds in "
                  "dist, or its fallback pages\n${build_output}")
endif()
file(TOUCH ${STAMP})
