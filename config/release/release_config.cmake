# The update check's constants of the build: the release host, the release key file (its
# PEM text is compiled in with CR LF line ends, 116 characters) and the build time.
# Creates the interface target tavoro_release_config with "config/release_config.h".
set(TAVORO_RELEASE_HOST "updates.tavoro.example" CACHE STRING "host of the release endpoint https://HOST/pos/latest.json")
set(TAVORO_RELEASE_KEY_FILE "${PROJECT_SOURCE_DIR}/config/release/release-key.pem" CACHE FILEPATH
    "PEM file of the Ed25519 public key that verifies release manifests")

file(READ "${TAVORO_RELEASE_KEY_FILE}" _tavoro_key)
string(REPLACE "\r" "" _tavoro_key "${_tavoro_key}")
string(STRIP "${_tavoro_key}" _tavoro_key)
string(REPLACE "\n" "\r\n" _tavoro_key "${_tavoro_key}")
string(APPEND _tavoro_key "\r\n")
string(LENGTH "${_tavoro_key}" _tavoro_key_length)
if(NOT _tavoro_key_length EQUAL 116 OR NOT _tavoro_key MATCHES "^-----BEGIN PUBLIC KEY-----\r\n[A-Za-z0-9+/=]+\r\n-----END PUBLIC KEY-----\r\n$")
  message(FATAL_ERROR "${TAVORO_RELEASE_KEY_FILE}: not a 116-character PEM public key block of an Ed25519 key")
endif()
string(REPLACE "\r\n" "\\r\\n" TAVORO_RELEASE_KEY_LITERAL "${_tavoro_key}")

# string(TIMESTAMP) honours SOURCE_DATE_EPOCH for reproducible builds.
string(TIMESTAMP TAVORO_BUILD_TIME "%s" UTC)

configure_file("${PROJECT_SOURCE_DIR}/config/release/release_config.h.in"
               "${PROJECT_BINARY_DIR}/config/release/include/config/release_config.h" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVORO_RELEASE_KEY_FILE}")
add_library(tavoro_release_config INTERFACE)
target_include_directories(tavoro_release_config INTERFACE "${PROJECT_BINARY_DIR}/config/release/include")
