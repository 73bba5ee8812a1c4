# The Debian architecture the compiler builds for, which need not be the build
# machine's (a cross build): dpkg-architecture names it from the compiler's
# GNU triplet. Sets VELORA_DEB_ARCH.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
  OUTPUT_VARIABLE velora_gnu_type OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR velora_gnu_type STREQUAL "")
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpmachine failed (${status})")
endif()
find_program(VELORA_DPKG_ARCHITECTURE dpkg-architecture)
set(VELORA_DEB_ARCH "")
if(VELORA_DPKG_ARCHITECTURE)
  execute_process(COMMAND ${VELORA_DPKG_ARCHITECTURE} -t${velora_gnu_type} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE VELORA_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(VELORA_DEB_ARCH STREQUAL "")
  if(velora_gnu_type MATCHES "^x86_64-")
    set(VELORA_DEB_ARCH amd64)
  elseif(velora_gnu_type MATCHES "^aarch64-")
    set(VELORA_DEB_ARCH arm64)
  else()
    message(FATAL_ERROR "no Debian architecture known for ${velora_gnu_type}: install dpkg-dev")
  endif()
endif()
