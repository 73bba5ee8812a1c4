# The RPM packages for the Fedora and RHEL family, from the same build as the
# Debian ones:
#   cpack -G RPM --config <build>/CPackConfig.cmake
# velora-helper holds what the Debian package holds but lintian's overrides:
# the helper and the Core in /opt/velora, the polkit action, the service's
# drop-in, the sysusers.d entry, the manual page, the copyright (as the
# package's licence) and the changelog. Its scriptlets (packaging/rpm/) make
# the front's account and keep a unit written by `install` in step with the
# package, as the Debian maintainer scripts do. velora-helper-debuginfo holds
# the helper's detached debug information under /usr/lib/debug/.build-id/.
# Neither package owns a directory of the system (/opt, /usr/share/man, ...),
# and rpmbuild rewrites no file: the Core's bytes stay those the helper pins.
# Read after Package.cmake's settings and before CPack writes its
# configuration.

set(velora_rpm_dir ${CMAKE_BINARY_DIR}/package/rpm)

include(${PROJECT_SOURCE_DIR}/packaging/rpm/version.cmake)

# RPM's License tag, an SPDX expression, from the licences that
# packaging/deb/copyright names for the files this package is built from.
function(velora_rpm_license copyright out)
  file(STRINGS ${copyright} lines REGEX "^License: ")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^License: *" "" value "${line}")
    string(REGEX REPLACE " +(and|AND) +" ";" value "${value}")
    list(APPEND names ${value})
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(spdx "")
  foreach(name IN LISTS names)
    if(name STREQUAL "proprietary")
      set(name LicenseRef-Proprietary)
    endif()
    list(APPEND spdx "${name}")
  endforeach()
  if(spdx STREQUAL "")
    message(FATAL_ERROR "${copyright} names no licence")
  endif()
  list(JOIN spdx " AND " spdx)
  set(${out} "${spdx}" PARENT_SCOPE)
endfunction()

# rpmbuild expands macros in scriptlets: a `%` of the shell is written `%%`.
function(velora_rpm_scriptlet name)
  file(READ ${PROJECT_SOURCE_DIR}/packaging/rpm/${name} text)
  string(REPLACE "%" "%%" text "${text}")
  file(WRITE ${velora_rpm_dir}/${name}.new "${text}")
  file(COPY_FILE ${velora_rpm_dir}/${name}.new ${velora_rpm_dir}/${name} ONLY_IF_DIFFERENT)
  file(REMOVE ${velora_rpm_dir}/${name}.new)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/rpm/${name})
endfunction()

# The Debian package's version as Package.cmake gave it to CPack.
if(NOT "${CPACK_DEBIAN_PACKAGE_VERSION}" STREQUAL "")
  set(velora_rpm_debian_version "${CPACK_DEBIAN_PACKAGE_VERSION}")
elseif(NOT "${VELORA_PACKAGE_VERSION}" STREQUAL "")
  set(velora_rpm_debian_version "${VELORA_PACKAGE_VERSION}")
else()
  set(velora_rpm_debian_version "${CPACK_PACKAGE_VERSION}")
endif()
velora_rpm_version("${velora_rpm_debian_version}" velora_rpm_epoch velora_rpm_version velora_rpm_release)
set(VELORA_RPM_VERSION "${velora_rpm_version}-${velora_rpm_release}")
if(NOT velora_rpm_epoch STREQUAL "")
  set(VELORA_RPM_VERSION "${velora_rpm_epoch}:${VELORA_RPM_VERSION}")
endif()
message(STATUS "RPM version ${VELORA_RPM_VERSION} (package version ${velora_rpm_debian_version})")

# The architecture built for, in RPM's words.
set(velora_rpm_arches amd64=x86_64 arm64=aarch64 armhf=armv7hl i386=i686 ppc64el=ppc64le s390x=s390x riscv64=riscv64)
set(velora_rpm_arch "")
foreach(pair IN LISTS velora_rpm_arches)
  if(pair MATCHES "^${VELORA_DEB_ARCH}=(.+)$")
    set(velora_rpm_arch ${CMAKE_MATCH_1})
  endif()
endforeach()
if(velora_rpm_arch STREQUAL "")
  message(STATUS "No RPM architecture known for ${VELORA_DEB_ARCH}: cpack -G RPM takes the build machine's")
else()
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${velora_rpm_arch})
endif()

velora_rpm_license(${PROJECT_SOURCE_DIR}/packaging/deb/copyright velora_rpm_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/copyright
  ${PROJECT_SOURCE_DIR}/packaging/rpm/version.cmake)

# The project has no web page yet: the vendor's placeholder, like the
# maintainer's address, until the Debian package names a homepage or a
# packager sets one.
if(DEFINED CPACK_DEBIAN_PACKAGE_HOMEPAGE)
  set(velora_default_url "${CPACK_DEBIAN_PACKAGE_HOMEPAGE}")
elseif(DEFINED CPACK_PACKAGE_HOMEPAGE_URL)
  set(velora_default_url "${CPACK_PACKAGE_HOMEPAGE_URL}")
else()
  set(velora_default_url "https://velora.invalid/")
endif()
set(VELORA_PACKAGE_URL "${velora_default_url}" CACHE STRING "The RPM packages' URL (default: the Debian package's homepage)")
if(NOT VELORA_PACKAGE_URL MATCHES "^https?://[^/ ]+(/[^ ]*)?$")
  message(FATAL_ERROR "VELORA_PACKAGE_URL must be an http or https URL, got '${VELORA_PACKAGE_URL}'")
endif()

# The Debian description's first line is the summary, the rest the
# description, so that both packages say the same.
string(FIND "${CPACK_DEBIAN_HELPER_DESCRIPTION}" "\n" velora_newline)
string(SUBSTRING "${CPACK_DEBIAN_HELPER_DESCRIPTION}" 0 ${velora_newline} velora_rpm_summary)
math(EXPR velora_newline "${velora_newline} + 1")
string(SUBSTRING "${CPACK_DEBIAN_HELPER_DESCRIPTION}" ${velora_newline} -1 velora_rpm_description)
string(SUBSTRING "${velora_rpm_summary}" 0 1 velora_first)
string(TOUPPER "${velora_first}" velora_first)
string(SUBSTRING "${velora_rpm_summary}" 1 -1 velora_rest)
set(velora_rpm_summary "${velora_first}${velora_rest}")

# The account's scriptlet carries the sysusers.d entry itself: %pre runs
# before the package's files are on disk.
file(READ ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/velora-helper.conf VELORA_SYSUSERS_ENTRY)
string(STRIP "${VELORA_SYSUSERS_ENTRY}" VELORA_SYSUSERS_ENTRY)
if(VELORA_SYSUSERS_ENTRY MATCHES "(^|\n)VELORA_SYSUSERS_END(\n|$)")
  message(FATAL_ERROR "packaging/sysusers.d/velora-helper.conf holds the line that ends it in the pre scriptlet")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/velora-helper.conf ${PROJECT_SOURCE_DIR}/packaging/rpm/pre.in)
configure_file(${PROJECT_SOURCE_DIR}/packaging/rpm/pre.in ${velora_rpm_dir}/pre.sh @ONLY)
file(READ ${velora_rpm_dir}/pre.sh velora_pre)
string(REPLACE "%" "%%" velora_pre "${velora_pre}")
file(WRITE ${velora_rpm_dir}/pre.new "${velora_pre}")
file(COPY_FILE ${velora_rpm_dir}/pre.new ${velora_rpm_dir}/pre ONLY_IF_DIFFERENT)
file(REMOVE ${velora_rpm_dir}/pre.new)
foreach(script post preun postun)
  velora_rpm_scriptlet(${script})
endforeach()

set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_VERSION "${velora_rpm_version}")
set(CPACK_RPM_PACKAGE_RELEASE "${velora_rpm_release}")
if(NOT velora_rpm_epoch STREQUAL "")
  set(CPACK_RPM_PACKAGE_EPOCH "${velora_rpm_epoch}")
endif()
set(CPACK_RPM_PACKAGE_LICENSE "${velora_rpm_license}")
set(CPACK_RPM_PACKAGE_URL "${VELORA_PACKAGE_URL}")
set(CPACK_RPM_PACKAGE_VENDOR Velora)
set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_COMPRESSION_TYPE xz)

# The packages hold exactly the files the build installs, as they are:
# - no brp script runs: strip would rewrite the Core, whose SHA-256 the
#   helper pins, and the helper, already split; brp-compress would
#   compress again the manual page gzip made without name or time;
# - no debug package of rpmbuild's own: velora-helper-debuginfo carries the
#   helper's debug file, named by its build id where gdb looks it up;
# - no /usr/lib/.build-id links, which would add the system's directory.
# The packager is the Debian packages' maintainer; times are the source's
# (cmake/DebPackageTime.cmake sets SOURCE_DATE_EPOCH), the build host a
# fixed word, so that a commit gives the same packages anywhere.
set(CPACK_RPM_SPEC_MORE_DEFINE "%global __os_install_post %{nil}
%global debug_package %{nil}
%global _build_id_links none
%global packager ${VELORA_PACKAGE_MAINTAINER}
%global use_source_date_epoch_as_buildtime 1
%global clamp_mtime_to_source_date_epoch 1
%global _buildhost reproducible")

# Directories of the system or of other packages: /opt (FHS), and those the
# files go into beside /opt/velora. The packages own /opt/velora, the
# drop-in's directory, their documentation's and the debug file's build-id
# directory.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /opt
  /usr/share/man /usr/share/man/man8
  /usr/share/polkit-1 /usr/share/polkit-1/actions
  /usr/lib/systemd /usr/lib/systemd/system
  /usr/lib/sysusers.d
  /usr/lib/debug /usr/lib/debug/.build-id
  /usr/share/licenses
  # Debian's alone, left out below.
  /usr/share/lintian /usr/share/lintian/overrides
  /usr/share/doc/velora-helper-dbgsym)

set(CPACK_RPM_HELPER_PACKAGE_NAME velora-helper)
set(CPACK_RPM_HELPER_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_HELPER_PACKAGE_SUMMARY "${velora_rpm_summary}")
set(CPACK_RPM_HELPER_PACKAGE_DESCRIPTION "${velora_rpm_description}")
set(CPACK_RPM_HELPER_PACKAGE_GROUP "System Environment/Daemons")
# install and uninstall drive systemctl, the scriptlets systemctl and
# systemd-sysusers; polkit's pkexec is how the client calls install.
set(CPACK_RPM_HELPER_PACKAGE_REQUIRES "systemd")
set(CPACK_RPM_HELPER_PACKAGE_REQUIRES_PRE "systemd")
set(CPACK_RPM_HELPER_PACKAGE_REQUIRES_POST "systemd")
set(CPACK_RPM_HELPER_PACKAGE_REQUIRES_PREUN "systemd")
set(CPACK_RPM_HELPER_PACKAGE_REQUIRES_POSTUN "systemd")
set(CPACK_RPM_HELPER_PACKAGE_SUGGESTS "polkit")
set(CPACK_RPM_HELPER_PRE_INSTALL_SCRIPT_FILE ${velora_rpm_dir}/pre)
set(CPACK_RPM_HELPER_POST_INSTALL_SCRIPT_FILE ${velora_rpm_dir}/post)
set(CPACK_RPM_HELPER_PRE_UNINSTALL_SCRIPT_FILE ${velora_rpm_dir}/preun)
set(CPACK_RPM_HELPER_POST_UNINSTALL_SCRIPT_FILE ${velora_rpm_dir}/postun)
# The copyright is the package's licence; lintian's overrides are Debian's.
set(CPACK_RPM_HELPER_USER_FILELIST
  "%license /usr/share/doc/velora-helper/copyright"
  "%doc /usr/share/doc/velora-helper/changelog.gz"
  "%doc /usr/share/doc/velora-helper/client-authors.md.gz"
  "%doc /usr/share/doc/velora-helper/openapi.yaml.gz"
  "%exclude /usr/share/lintian/overrides/velora-helper")

set(CPACK_RPM_DEBUG_PACKAGE_NAME velora-helper-debuginfo)
set(CPACK_RPM_DEBUG_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_DEBUG_PACKAGE_SUMMARY "Debug information for package velora-helper")
set(CPACK_RPM_DEBUG_PACKAGE_DESCRIPTION "The detached debug information of VeloraHelperService from the package
velora-helper, under /usr/lib/debug/.build-id/, where gdb finds it for the
installed helper.")
set(CPACK_RPM_DEBUG_PACKAGE_GROUP "Development/Debug")
set(CPACK_RPM_DEBUG_PACKAGE_ARCHITECTURE ${CPACK_RPM_PACKAGE_ARCHITECTURE})
set(CPACK_RPM_DEBUG_PACKAGE_REQUIRES "velora-helper = ${VELORA_RPM_VERSION}")
set(CPACK_RPM_DEBUG_PACKAGE_AUTOREQPROV no)
# The Debian debug package's documentation is that package's.
set(CPACK_RPM_DEBUG_USER_FILELIST
  "%exclude /usr/share/doc/velora-helper-dbgsym/copyright"
  "%exclude /usr/share/doc/velora-helper-dbgsym/changelog.gz")
