# Build values of the application configuration (src/app_config.cpp).

set(AV_UPDATER_ENDPOINT "https://releases.ambrel.cloud/ambrel-data/latest.json" CACHE STRING
  "Release manifest the updater fetches (https, last path segment latest.json)")
# No key is built in: a release build passes the base64 text of its minisign public-key file.
# Without one the updater can verify, and so install, no update.
set(AV_UPDATER_PUBKEY "" CACHE STRING
  "Updater public key: base64 text (152 characters) of the minisign public-key file")

if(NOT AV_UPDATER_ENDPOINT MATCHES "^https://[^/]+/(.*/)?latest\\.json$")
  message(FATAL_ERROR "AV_UPDATER_ENDPOINT must be an https URL ending in /latest.json: ${AV_UPDATER_ENDPOINT}")
endif()
string(LENGTH "${AV_UPDATER_PUBKEY}" av_pubkey_length)
if(AV_UPDATER_PUBKEY AND (NOT av_pubkey_length EQUAL 152 OR NOT AV_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$"))
  message(FATAL_ERROR "AV_UPDATER_PUBKEY must be the 152-character base64 text of a minisign public-key file")
endif()
if(NOT AV_UPDATER_PUBKEY)
  message(STATUS "AV_UPDATER_PUBKEY is empty: this build cannot install updates")
endif()

set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/app/app_config.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "AV_UPDATER_ENDPOINT=\"${AV_UPDATER_ENDPOINT}\""
  "AV_UPDATER_PUBKEY=\"${AV_UPDATER_PUBKEY}\"")
