# The update check's constants of the build: the release host, the release key file (its
# PEM text is compiled in with CR LF line ends, 116 characters), an optional extra CA bundle
# for a private release server, and the build time.
# Creates the interface target tavoro_release_config with "config/release_config.h" and the
# library tavoro_build_time with "config/build_time.h".
include_guard(GLOBAL)
include(${PROJECT_SOURCE_DIR}/cmake/embed.cmake)

set(TAVORO_RELEASE_HOST "" CACHE STRING "host of the release endpoint https://HOST/pos/latest.json")
set(TAVORO_RELEASE_KEY_FILE "" CACHE FILEPATH "PEM file of the Ed25519 public key that verifies release manifests")
set(TAVORO_RELEASE_CA_FILE "" CACHE FILEPATH
    "optional PEM bundle of certificate authorities trusted in addition to the system's, for a private release server")
option(TAVORO_PACKAGING "a build for an installer: the release settings are required" OFF)
# Benchmarks only: a soak runs a day's update checks in minutes. Shops check hourly.
set(TAVORO_UPDATE_INTERVAL_SECONDS 3600 CACHE STRING "seconds between update checks (benchmarks only; shops: 3600)")
if(NOT TAVORO_UPDATE_INTERVAL_SECONDS MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR
          "TAVORO_UPDATE_INTERVAL_SECONDS \"${TAVORO_UPDATE_INTERVAL_SECONDS}\" is not a whole number of seconds")
endif()
if(TAVORO_PACKAGING AND NOT TAVORO_UPDATE_INTERVAL_SECONDS EQUAL 3600)
  message(FATAL_ERROR "a packaging build checks for updates hourly: leave TAVORO_UPDATE_INTERVAL_SECONDS at 3600")
endif()

# A build that reaches shops must check a real endpoint with the maker's key; only
# development builds fall back to a placeholder, and say so in the log at start-up.
if(CMAKE_BUILD_TYPE STREQUAL "Release" OR TAVORO_PACKAGING)
  if(TAVORO_RELEASE_HOST STREQUAL "" OR TAVORO_RELEASE_KEY_FILE STREQUAL "")
    message(FATAL_ERROR "a release or packaging build needs -DTAVORO_RELEASE_HOST=… and -DTAVORO_RELEASE_KEY_FILE=… "
                        "(see tools/release/README.md)")
  endif()
endif()
if(TAVORO_RELEASE_HOST STREQUAL "" OR TAVORO_RELEASE_KEY_FILE STREQUAL "")
  set(TAVORO_RELEASE_PLACEHOLDER true)
  set(_tavoro_host "updates.tavoro.example")
  set(_tavoro_key_file "${PROJECT_SOURCE_DIR}/config/release/release-key.pem")
else()
  set(TAVORO_RELEASE_PLACEHOLDER false)
  set(_tavoro_host "${TAVORO_RELEASE_HOST}")
  set(_tavoro_key_file "${TAVORO_RELEASE_KEY_FILE}")
endif()
if(NOT _tavoro_host MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "TAVORO_RELEASE_HOST \"${_tavoro_host}\" is not a host name (with an optional :port)")
endif()
set(TAVORO_RELEASE_ENDPOINT "https://${_tavoro_host}/pos/latest.json")

file(READ "${_tavoro_key_file}" _tavoro_key)
string(REPLACE "\r" "" _tavoro_key "${_tavoro_key}")
string(STRIP "${_tavoro_key}" _tavoro_key)
string(REPLACE "\n" "\r\n" _tavoro_key "${_tavoro_key}")
string(APPEND _tavoro_key "\r\n")
string(LENGTH "${_tavoro_key}" _tavoro_key_length)
if(NOT _tavoro_key_length EQUAL 116 OR NOT _tavoro_key MATCHES "^-----BEGIN PUBLIC KEY-----\r\n[A-Za-z0-9+/=]+\r\n-----END PUBLIC KEY-----\r\n$")
  message(FATAL_ERROR "${_tavoro_key_file}: not a 116-character PEM public key block of an Ed25519 key")
endif()
string(REPLACE "\r\n" "\\r\\n" TAVORO_RELEASE_KEY_LITERAL "${_tavoro_key}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_tavoro_key_file}")

set(_tavoro_ca "")
if(NOT TAVORO_RELEASE_CA_FILE STREQUAL "")
  file(READ "${TAVORO_RELEASE_CA_FILE}" _tavoro_ca)
  if(NOT _tavoro_ca MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${TAVORO_RELEASE_CA_FILE}: no PEM certificate in it")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVORO_RELEASE_CA_FILE}")
endif()
tavoro_cxx_string_literal(TAVORO_RELEASE_CA_LITERAL "${_tavoro_ca}")

configure_file("${PROJECT_SOURCE_DIR}/config/release/release_config.h.in"
               "${PROJECT_BINARY_DIR}/config/release/include/config/release_config.h" @ONLY)
add_library(tavoro_release_config INTERFACE)
target_include_directories(tavoro_release_config INTERFACE "${PROJECT_BINARY_DIR}/config/release/include")

# The build time: the SOURCE_DATE_EPOCH the build folder is configured with, else the date of
# the checkout's last commit, else (a tree that is not a git checkout) the time of the folder's
# first build. It is written again only when the checkout's HEAD moves (a commit, a checkout),
# and its source only rewritten when the time changed, so a build with nothing changed does
# nothing. A stamp is the command's output: the source, its byproduct, keeps its age when the
# time is the same, and nothing relinks.
set(_tavoro_build_time_source "${PROJECT_BINARY_DIR}/config/release/build_time.cc")
set(_tavoro_build_time_stamp "${PROJECT_BINARY_DIR}/config/release/build_time.stamp")
set(_tavoro_build_time_depends "${PROJECT_SOURCE_DIR}/config/release/write_build_time.cmake")
find_package(Git QUIET)
if(GIT_FOUND)
  # A worktree keeps HEAD and its log in its own git folder: asked of git, not guessed.
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --path-format=absolute
                          --git-path HEAD --git-path logs/HEAD
                  OUTPUT_VARIABLE _tavoro_git_files OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _tavoro_git_status ERROR_QUIET)
  if(_tavoro_git_status EQUAL 0)
    string(REPLACE "\n" ";" _tavoro_git_files "${_tavoro_git_files}")
    foreach(_tavoro_git_file IN LISTS _tavoro_git_files)
      if(EXISTS "${_tavoro_git_file}")
        list(APPEND _tavoro_build_time_depends "${_tavoro_git_file}")
      endif()
    endforeach()
  endif()
endif()
add_custom_command(OUTPUT ${_tavoro_build_time_stamp}
  BYPRODUCTS ${_tavoro_build_time_source}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${_tavoro_build_time_source} "-DEPOCH=$ENV{SOURCE_DATE_EPOCH}"
          -DSOURCE_FOLDER=${PROJECT_SOURCE_DIR} "-DGIT=${GIT_EXECUTABLE}"
          -P ${PROJECT_SOURCE_DIR}/config/release/write_build_time.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${_tavoro_build_time_stamp}
  DEPENDS ${_tavoro_build_time_depends}
  COMMENT "Fixing the build time"
  VERBATIM)
add_custom_target(tavoro_build_time_source DEPENDS ${_tavoro_build_time_stamp})
add_library(tavoro_build_time STATIC ${PROJECT_SOURCE_DIR}/config/release/build_time.h ${_tavoro_build_time_source})
add_dependencies(tavoro_build_time tavoro_build_time_source)
target_include_directories(tavoro_build_time PUBLIC ${PROJECT_SOURCE_DIR})
