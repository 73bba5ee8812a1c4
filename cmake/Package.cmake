# The Debian packages, made with CPack:
#   cpack -G DEB --config <build>/CPackConfig.cmake
# velora-helper holds the helper and the Core in /opt/velora, root-owned and
# 0755 (the install location check refuses anything an unprivileged user could
# change), the polkit action through which the client runs the installer, the
# service's drop-in, the sysusers.d entry of the front's system account, and
# the maintainer scripts that keep a unit written by
# `install` in step with the package; the package lists /opt as well, as the
# builds before did, and postrm puts an /opt that dpkg removed back.
# velora-helper-dbgsym holds the helper's detached
# debug information, named and labelled as Debian's automatic debug packages.
# The packages are for the architecture the compiler builds for, and are
# reproducible: the same commit gives the same bytes from any path and at any
# time (cmake/Reproducible.cmake, cmake/SourceDateEpoch.cmake).

set(velora_executable_permissions
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(velora_file_permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(velora_package_dir ${CMAKE_BINARY_DIR}/package)

# Policy wants an address that receives mail. Debian's own tools take the
# packager from DEBFULLNAME and DEBEMAIL; without them the vendor's name stands.
set(velora_default_maintainer "Velora <support@velora.invalid>")
if(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES "<.+@.+>")
  set(velora_default_maintainer "$ENV{DEBEMAIL}")
elseif(DEFINED ENV{DEBEMAIL} AND "$ENV{DEBEMAIL}" MATCHES ".+@.+")
  set(velora_default_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  string(STRIP "${velora_default_maintainer}" velora_default_maintainer)
endif()
set(VELORA_PACKAGE_MAINTAINER "${velora_default_maintainer}" CACHE STRING
    "Maintainer of the Debian packages, \"Name <address>\" (default: DEBFULLNAME and DEBEMAIL, else the vendor)")
if(NOT VELORA_PACKAGE_MAINTAINER MATCHES "^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
  message(FATAL_ERROR "VELORA_PACKAGE_MAINTAINER must read \"Name <address>\", got '${VELORA_PACKAGE_MAINTAINER}'")
endif()
if(VELORA_PACKAGE_MAINTAINER MATCHES "\\.invalid>$")
  message(STATUS "Maintainer ${VELORA_PACKAGE_MAINTAINER} receives no mail: set VELORA_PACKAGE_MAINTAINER or DEBEMAIL")
endif()

include(${PROJECT_SOURCE_DIR}/cmake/SourceDateEpoch.cmake)
velora_source_date_epoch(${PROJECT_SOURCE_DIR} velora_source_epoch)

# The helper ships stripped; its debug information goes to the debug package.
add_custom_command(OUTPUT ${velora_package_dir}/VeloraHelperService
  COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:VeloraHelperService>
          -DSTRIPPED=${velora_package_dir}/VeloraHelperService
          -DDEBUG_ROOT=${velora_package_dir}/debug
          -DOBJCOPY=${CMAKE_OBJCOPY} -DSTRIP=${CMAKE_STRIP} -DREADELF=${CMAKE_READELF}
          -P ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake
  DEPENDS VeloraHelperService ${PROJECT_SOURCE_DIR}/cmake/SplitDebug.cmake
  COMMENT "Splitting the helper's debug information"
  VERBATIM)

set(velora_manual ${PROJECT_SOURCE_DIR}/man/VeloraHelperService.8)
# A manual page that appears or goes takes a new configure: its directory
# comes or goes in the source's top directory, and so does the page in it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/man)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/man)
endif()

# The changelog: the project's own, and an entry on top when this build
# carries another package version than its latest.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/deb/changelog velora_changelog_head LIMIT_COUNT 1)
string(REGEX MATCH "\\(([^)]+)\\)" _ "${velora_changelog_head}")
set(velora_source_version "${CMAKE_MATCH_1}")
file(READ ${PROJECT_SOURCE_DIR}/packaging/deb/changelog velora_changelog)
if(NOT velora_source_version STREQUAL VELORA_PACKAGE_VERSION)
  # Dated with the source's time, not the build's.
  set(velora_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} ${velora_source_epoch})
  string(TIMESTAMP velora_build_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(ENV{SOURCE_DATE_EPOCH} "${velora_saved_epoch}")
  set(velora_changelog "velora-helper (${VELORA_PACKAGE_VERSION}) unstable; urgency=medium

  * Package version ${VELORA_PACKAGE_VERSION} of the ${velora_source_version} source.

 -- ${VELORA_PACKAGE_MAINTAINER}  ${velora_build_date}

${velora_changelog}")
endif()
file(WRITE ${velora_package_dir}/changelog.new "${velora_changelog}")
file(COPY_FILE ${velora_package_dir}/changelog.new ${velora_package_dir}/changelog ONLY_IF_DIFFERENT)
file(REMOVE ${velora_package_dir}/changelog.new)
add_custom_command(OUTPUT ${velora_package_dir}/changelog.gz
  COMMAND sh -c "gzip -9n -c changelog > changelog.gz"
  WORKING_DIRECTORY ${velora_package_dir}
  DEPENDS ${velora_package_dir}/changelog
  VERBATIM)

# A Core named with SHIPPED_CORE is shipped as it is, whatever lintian thinks
# of its build; the sample Core is built like the helper.
set(velora_overrides "# /opt/velora is the vendor's own directory: the helper refuses to install
# itself from anywhere that is not root-owned and write-protected, and the
# client finds it there.
velora-helper: dir-or-file-in-opt [opt/velora/*]
# The unit is not shipped: `install` writes it for its owner and enables it with
# systemctl, so deb-systemd-helper, which disables only the links it recorded
# itself, cannot disable it on removal.
velora-helper: maintainer-script-calls-systemctl
")
if(NOT SHIPPED_CORE STREQUAL "")
  string(APPEND velora_overrides "# The Core ships byte for byte as it was built, for the helper starts only the
# file whose SHA-256 it pins: nothing may strip or otherwise rewrite it.
velora-helper: unstripped-binary-or-object [opt/velora/ZorvCore]
velora-helper: hardening-no-bindnow [opt/velora/ZorvCore]
velora-helper: hardening-no-fortify-functions [opt/velora/ZorvCore]
velora-helper: hardening-no-relro [opt/velora/ZorvCore]
velora-helper: hardening-no-pie [opt/velora/ZorvCore]
velora-helper: statically-linked-binary [opt/velora/ZorvCore]
")
endif()
# Only tags that lintian reports: tests/e2e/check-package fails on an unused override.
if(EXISTS ${velora_manual})
  string(APPEND velora_overrides "# The helper is run by its path in /opt/velora (pkexec, systemd), not from PATH.
velora-helper: spare-manual-page [usr/share/man/man8/VeloraHelperService.8.gz]
")
endif()
file(WRITE ${velora_package_dir}/lintian-overrides.new "${velora_overrides}")
file(COPY_FILE ${velora_package_dir}/lintian-overrides.new ${velora_package_dir}/velora-helper ONLY_IF_DIFFERENT)
file(REMOVE ${velora_package_dir}/lintian-overrides.new)

# preinst carries the account's entry itself (the file is not unpacked yet
# when it runs): the one in packaging/sysusers.d, less its comments.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/velora-helper.conf velora_sysusers_lines REGEX "^[^#]")
list(JOIN velora_sysusers_lines "\n" VELORA_SYSUSERS_ENTRY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/preinst.in ${velora_package_dir}/preinst @ONLY)

# What a client author reads, beside the package's own documents: the page
# for client authors and the API's description, compressed as policy asks of
# documents of more than 4 kB.
set(velora_client_documents)
foreach(document doc/client-authors.md api/openapi.yaml)
  get_filename_component(name ${document} NAME)
  add_custom_command(OUTPUT ${velora_package_dir}/${name}.gz
    COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" - ${PROJECT_SOURCE_DIR}/${document}
            ${velora_package_dir}/${name}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/${document}
    VERBATIM)
  list(APPEND velora_client_documents ${velora_package_dir}/${name}.gz)
endforeach()

set(velora_package_outputs ${velora_package_dir}/VeloraHelperService ${velora_package_dir}/changelog.gz
  ${velora_client_documents})

# The manual page, where the source has one; gzip -n keeps name and time out.
if(EXISTS ${velora_manual})
  # Its title line names the package version it ships with.
  add_custom_command(OUTPUT ${velora_package_dir}/VeloraHelperService.8.gz
    COMMAND sh -c "sed '1s/^\\(\\.TH [^ ]* [^ ]* [^ ]* \"VeloraHelperService\\)\"/\\1 '\"$2\"'\"/' \"$1\" | gzip -9n > VeloraHelperService.8.gz"
            - ${velora_manual} ${VELORA_PACKAGE_VERSION}
    WORKING_DIRECTORY ${velora_package_dir}
    DEPENDS ${velora_manual} ${velora_package_dir}/changelog
    VERBATIM)
  list(APPEND velora_package_outputs ${velora_package_dir}/VeloraHelperService.8.gz)
  install(FILES ${velora_package_dir}/VeloraHelperService.8.gz DESTINATION usr/share/man/man8
    PERMISSIONS ${velora_file_permissions} COMPONENT helper)
endif()

add_custom_target(velora_package_files ALL DEPENDS ${velora_package_outputs})

install(PROGRAMS ${velora_package_dir}/VeloraHelperService DESTINATION opt/velora
  PERMISSIONS ${velora_executable_permissions} COMPONENT helper)
# The Core goes in byte for byte: its digest is the one the helper pins.
if(SHIPPED_CORE STREQUAL "")
  install(PROGRAMS $<TARGET_FILE:ZorvCore> DESTINATION opt/velora
    PERMISSIONS ${velora_executable_permissions} COMPONENT helper)
else()
  install(PROGRAMS ${SHIPPED_CORE} DESTINATION opt/velora RENAME ZorvCore
    PERMISSIONS ${velora_executable_permissions} COMPONENT helper)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.velora.helper.policy
  DESTINATION usr/share/polkit-1/actions PERMISSIONS ${velora_file_permissions} COMPONENT helper)
# The service's sandboxing, as a drop-in beside the unit that `install` writes.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorv-helper.service.d/sandbox.conf
  DESTINATION usr/lib/systemd/system/zorv-helper.service.d
  PERMISSIONS ${velora_file_permissions} COMPONENT helper)
# The front's system account, made by postinst with systemd-sysusers.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.d/velora-helper.conf
  DESTINATION usr/lib/sysusers.d PERMISSIONS ${velora_file_permissions} COMPONENT helper)
install(FILES ${velora_package_dir}/velora-helper DESTINATION usr/share/lintian/overrides
  PERMISSIONS ${velora_file_permissions} COMPONENT helper)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${velora_package_dir}/changelog.gz
  ${velora_client_documents}
  DESTINATION usr/share/doc/velora-helper PERMISSIONS ${velora_file_permissions} COMPONENT helper)
# The debug package's documents are its helper's, which it depends on at
# exactly its version: a link, as in Debian's automatic debug packages.
file(MAKE_DIRECTORY ${velora_package_dir}/doc-link)
file(CREATE_LINK velora-helper ${velora_package_dir}/doc-link/velora-helper-dbgsym SYMBOLIC)
install(FILES ${velora_package_dir}/doc-link/velora-helper-dbgsym DESTINATION usr/share/doc COMPONENT debug)
install(DIRECTORY ${velora_package_dir}/debug/ DESTINATION .
  FILE_PERMISSIONS ${velora_file_permissions} COMPONENT debug)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper debug)
set(CPACK_PACKAGE_NAME velora-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_VERSION ${VELORA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "${VELORA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELORA_PACKAGE_MAINTAINER}")
# The architecture built for: CPack would name the build machine's.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VELORA_DEB_ARCH})
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${velora_executable_permissions})
# Nothing is stripped by CPack: the helper is split above, and the Core's
# bytes must stay those the helper pins.
set(CPACK_STRIP_FILES OFF)
# The source's time for the archives, the dependencies' other names, the debug
# package's build ids: cmake/DebPackageTime.cmake, cmake/DebPostBuild.cmake.
set(CPACK_VELORA_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_VELORA_DEB_ARCH ${VELORA_DEB_ARCH})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/DebPackageTime.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebPostBuild.cmake)

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME velora-helper)
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "privileged helper that runs the Velora Core for one desktop user
VeloraHelperService runs as root and starts the ZorvCore executable that
ships beside it, and no other, with the privileges the Core's TUN mode
needs, for the one desktop user who set it up. That user's client talks to
it over the Unix socket /run/zorv/helper.sock; every other user is refused.

Installing the package starts nothing: the Velora client sets the service
up for its user by running `VeloraHelperService install` through pkexec,
which writes and starts the systemd unit zorv-helper.")
set(CPACK_DEBIAN_HELPER_PACKAGE_SHLIBDEPS ON)
# install and uninstall drive systemctl; the maintainer scripts use
# deb-systemd-invoke, and systemd-sysusers (systemd's) for the account;
# pkexec is how the client calls install.
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "systemd, init-system-helpers (>= 1.52)")
set(CPACK_DEBIAN_HELPER_PACKAGE_RECOMMENDS pkexec)
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA
  ${velora_package_dir}/preinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/postinst
  ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
  ${PROJECT_SOURCE_DIR}/packaging/deb/postrm)

set(CPACK_DEBIAN_DEBUG_PACKAGE_NAME velora-helper-dbgsym)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DEBUG_DESCRIPTION "debug symbols for velora-helper
The detached debug information of VeloraHelperService from the package
velora-helper, under /usr/lib/debug/.build-id/, where gdb finds it for the
installed helper; the Build-Ids field names it.")
set(CPACK_DEBIAN_DEBUG_PACKAGE_DEPENDS "velora-helper (= ${VELORA_PACKAGE_VERSION})")
# Debug information once shipped as velora-helper-dbg: it is replaced, and
# removed, whatever its version, so that no stale debug file stays beside this one.
set(CPACK_DEBIAN_DEBUG_PACKAGE_BREAKS velora-helper-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_REPLACES velora-helper-dbg)
set(CPACK_DEBIAN_DEBUG_PACKAGE_SHLIBDEPS OFF)
# The RPM packages' settings, which CPack's configuration must see too.
include(${PROJECT_SOURCE_DIR}/cmake/Rpm.cmake OPTIONAL)
include(CPack)
