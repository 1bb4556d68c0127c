# Builds the pages into OUT_DIR for the account backend BACKEND
# ("http(s)://HOST[:PORT]"): the build settings name that host and port, and
# for a loopback backend (the run's demo backend) also its fallback address,
# as resolvers and as the update manifest's place the backend itself, so that
# nothing the pages probe leaves this machine, and demo values on the bank
# card of the transfer.
#   cmake -DNPM=... -DUI_DIR=... -DOUT_DIR=... -DBACKEND=... -DSTAMP=... -P build_run_pages.cmake
if(NOT BACKEND MATCHES "^(https?)://([A-Za-z0-9.-]+)(:([0-9]+))?(/api/v1)?/?$")
  message(FATAL_ERROR "QUILLON_RUN_BACKEND \"${BACKEND}\" is not http(s)://HOST[:PORT]")
endif()
set(scheme ${CMAKE_MATCH_1})
set(host ${CMAKE_MATCH_2})
set(port ${CMAKE_MATCH_4})
set(env VITE_QUILLON_BACKEND_HOST=${host})
if(scheme STREQUAL "http")
  if(port STREQUAL "")
    set(port 80)
  endif()
  # The https candidates come first; on the same port they fail at once.
  list(APPEND env VITE_QUILLON_PLAIN_PORT=${port} VITE_QUILLON_TLS_PORT=${port} VITE_QUILLON_ALT_TLS_PORT=${port})
elseif(NOT port STREQUAL "")
  list(APPEND env VITE_QUILLON_TLS_PORT=${port})
endif()
if(host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  set(origin ${scheme}://${host})
  if(NOT port STREQUAL "")
    set(origin ${origin}:${port})
  endif()
  list(APPEND env VITE_QUILLON_FALLBACK_ADDRESSES=${host} VITE_QUILLON_DOH_RESOLVERS=${origin}/dns-query
       VITE_QUILLON_LOOKUP_RESOLVE_RESOLVER=${origin} VITE_QUILLON_LOOKUP_DNS_QUERY_RESOLVER=${origin}
       VITE_QUILLON_UPDATE_MANIFEST=${origin}/landing/version.json
       "VITE_QUILLON_BANK_NAME=Demo Bank (no real account)" VITE_QUILLON_BANK_SWIFT=DEMOXX00
       VITE_QUILLON_BANK_ACCOUNT=0000-0000-0000 "VITE_QUILLON_BANK_HOLDER=Aurelix Demo"
       "VITE_QUILLON_BANK_COUNTRY=Nowhere (demo)" "VITE_QUILLON_BANK_CURRENCIES=USD, EUR")
endif()

# The bundler's own output goes to the build's; a failure fails the build and
# leaves STAMP as it was, so that the next build tries again.
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${env}
                        ${NPM} exec --offline -- vite build --outDir ${OUT_DIR} --emptyOutDir
                WORKING_DIRECTORY ${UI_DIR} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "pages for ${BACKEND}: vite build failed (${result}); its output is above")
endif()
file(TOUCH ${STAMP})
