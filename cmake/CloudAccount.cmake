# The cloud account's addresses (src/account/built_in_endpoints.cpp). All three empty (the default):
# the build has no cloud account and every account command answers that it is not available.
# cmake/cloud-test.cmake points them at the loopback double of tests/account.
set(AV_CLOUD_IAM_URL "" CACHE STRING "Base URL of the cloud's identity API (no trailing /)")
set(AV_CLOUD_AMBR_URL "" CACHE STRING "Base URL of the cloud's storage API (no trailing /)")
set(AV_CLOUD_STORAGE_ORIGIN "" CACHE STRING "https origin of the cloud's storage links (https://host[:port])")

set(av_cloud_values "${AV_CLOUD_IAM_URL}${AV_CLOUD_AMBR_URL}${AV_CLOUD_STORAGE_ORIGIN}")
if(av_cloud_values)
  if(NOT AV_CLOUD_IAM_URL MATCHES "^https?://[^/]+$" OR NOT AV_CLOUD_AMBR_URL MATCHES "^https?://[^/]+$")
    message(FATAL_ERROR "AV_CLOUD_IAM_URL and AV_CLOUD_AMBR_URL must both be set, as scheme://host[:port]")
  endif()
  if(NOT AV_CLOUD_STORAGE_ORIGIN MATCHES "^https://[^/]+$")
    message(FATAL_ERROR "AV_CLOUD_STORAGE_ORIGIN must be an https origin: ${AV_CLOUD_STORAGE_ORIGIN}")
  endif()
endif()

set_property(SOURCE ${PROJECT_SOURCE_DIR}/src/account/built_in_endpoints.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "AV_CLOUD_IAM_URL=\"${AV_CLOUD_IAM_URL}\""
  "AV_CLOUD_AMBR_URL=\"${AV_CLOUD_AMBR_URL}\""
  "AV_CLOUD_STORAGE_ORIGIN=\"${AV_CLOUD_STORAGE_ORIGIN}\"")
