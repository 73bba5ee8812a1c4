# RPM's version from the Debian one, which stays the source of truth:
# [epoch:]upstream[-revision] gives Epoch, Version and Release. In the
# upstream part `~` keeps its meaning (rpm sorts it before, as dpkg does);
# `+` marks a later snapshot, which RPM spells `^` (1.0.0^git412.abc sorts
# above 1.0.0 and below 1.0.0.1 and 1.0.1, as 1.0.0+git412.abc does for
# dpkg); rpm 4.15 and later read it, and an older one refuses the package
# for the rpmlib(CaretInVersions) it requires. A `-` left in the upstream
# part is no character of an RPM version: it becomes `_`.
function(velora_rpm_version debian_version out_epoch out_version out_release)
  set(rest "${debian_version}")
  set(epoch "")
  if(rest MATCHES "^([0-9]+):(.+)$")
    set(epoch "${CMAKE_MATCH_1}")
    set(rest "${CMAKE_MATCH_2}")
  endif()
  set(release 1)
  if(rest MATCHES "^(.+)-([^-]+)$")
    set(rest "${CMAKE_MATCH_1}")
    string(REPLACE "+" "." release "${CMAKE_MATCH_2}")
    string(REPLACE "~" "." release "${release}")
  endif()
  string(REPLACE "+" "^" rest "${rest}")
  string(REPLACE "-" "_" rest "${rest}")
  if(NOT rest MATCHES "^[0-9][A-Za-z0-9._~^]*$" OR NOT release MATCHES "^[A-Za-z0-9._]+$")
    message(FATAL_ERROR "Package version '${debian_version}' gives no RPM version (got '${rest}', release '${release}')")
  endif()
  set(${out_epoch} "${epoch}" PARENT_SCOPE)
  set(${out_version} "${rest}" PARENT_SCOPE)
  set(${out_release} "${release}" PARENT_SCOPE)
endfunction()

# cmake -DDEBIAN_VERSION=... -P version.cmake prints the RPM version,
# [epoch:]version-release.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND DEFINED DEBIAN_VERSION)
  velora_rpm_version("${DEBIAN_VERSION}" epoch version release)
  if(NOT epoch STREQUAL "")
    set(epoch "${epoch}:")
  endif()
  message("${epoch}${version}-${release}")
endif()
