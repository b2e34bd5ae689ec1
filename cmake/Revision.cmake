# upstream and upstreamRevision for build_info. Environment variables win
# (for builds from an sdist or a packaging system); then git, when building
# from a checkout; then a fixed fallback: "unknown" and forty zeros.
set(TW_UPSTREAM "$ENV{TARNWELL_UPSTREAM}")
set(TW_REVISION "$ENV{TARNWELL_REVISION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/.git")
  if(TW_REVISION STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-parse HEAD
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      OUTPUT_VARIABLE TW_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(TW_UPSTREAM STREQUAL "")
    execute_process(COMMAND "${GIT_EXECUTABLE}" config --get remote.origin.url
      WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
      OUTPUT_VARIABLE TW_UPSTREAM OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
# Credentials in a remote address (https://user:token@host/...) never reach the build.
string(REGEX REPLACE "^([a-zA-Z][a-zA-Z0-9+.-]*://)[^/@]*@" "\\1" TW_UPSTREAM "${TW_UPSTREAM}")
if(TW_UPSTREAM STREQUAL "")
  set(TW_UPSTREAM "unknown")
endif()
# CMake's regular expressions have no {n} repetition: check the length apart.
string(LENGTH "${TW_REVISION}" TW_REVISION_LENGTH)
if(NOT TW_REVISION_LENGTH EQUAL 40 OR NOT TW_REVISION MATCHES "^[0-9a-f]+$")
  set(TW_REVISION "0000000000000000000000000000000000000000")
endif()
# Quotes and backslashes cannot be spelled inside the generated C++ literal.
string(REPLACE "\\" "\\\\" TW_UPSTREAM "${TW_UPSTREAM}")
string(REPLACE "\"" "\\\"" TW_UPSTREAM "${TW_UPSTREAM}")
configure_file("${CMAKE_CURRENT_SOURCE_DIR}/cmake/revision.h.in"
  "${CMAKE_CURRENT_BINARY_DIR}/generated/tarnwell_revision.h" @ONLY)
