# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE): the archives'
# times are those of the source, not of the moment cpack runs.
include(${CPACK_VELORA_SOURCE_DIR}/cmake/SourceDateEpoch.cmake)
velora_source_date_epoch(${CPACK_VELORA_SOURCE_DIR} velora_epoch)
set(ENV{SOURCE_DATE_EPOCH} ${velora_epoch})
# dpkg-shlibdeps looks up the libraries of the package's architecture.
if(NOT CPACK_VELORA_DEB_ARCH STREQUAL "")
  set(ENV{DEB_HOST_ARCH} ${CPACK_VELORA_DEB_ARCH})
endif()
