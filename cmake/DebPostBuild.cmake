# Run by cpack once it made the packages (CPACK_POST_BUILD_SCRIPTS): each
# package is finished with finish-deb, at the time its archive was made with
# (DebPackageTime.cmake set it).
set(epoch $ENV{SOURCE_DATE_EPOCH})
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  # cpack runs this for every generator it was asked for: only the Debian
  # packages are finished here.
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name ${deb} NAME)
  # cpack -G RPM runs this script as well: its packages are not finished here.
  if(NOT name MATCHES "\\.deb$")
    continue()
  endif()
  if(name MATCHES "^${CPACK_DEBIAN_DEBUG_PACKAGE_NAME}_")
    set(options --build-ids)
  else()
    # OpenSSL's library is libssl3t64 from trixie on: one package for every release.
    set(options --alternative libssl3=libssl3t64)
  endif()
  execute_process(COMMAND ${CPACK_VELORA_SOURCE_DIR}/cmake/finish-deb ${deb} ${epoch} ${options}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "finish-deb ${name} failed (${status})")
  endif()
endforeach()
