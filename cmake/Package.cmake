# The Debian package: the helper and the Core in /opt/velora, root-owned and
# 0755 (the install location check refuses anything an unprivileged user could
# change), and the polkit action through which the client runs the installer.
#   cpack -G DEB --config <build>/CPackConfig.cmake

install(FILES ${PROJECT_SOURCE_DIR}/packaging/org.velora.helper.policy
  DESTINATION usr/share/polkit-1/actions
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The service's sandboxing, as a drop-in beside the unit that `install` writes.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorv-helper.service.d/sandbox.conf
  DESTINATION usr/lib/systemd/system/zorv-helper.service.d
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velora-helper)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Velora <support@velora.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Privileged helper that runs the Velora Core for one desktop user")
set(CPACK_PACKAGE_DESCRIPTION
  "VeloraHelperService is a small root service, installed through pkexec as the systemd unit zorv-helper, that starts the ZorvCore executable beside it with the privileges its TUN mode needs, for the one user who installed it.")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# install and uninstall drive systemctl; pkexec is how the client calls install.
set(CPACK_DEBIAN_PACKAGE_DEPENDS systemd)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
# The Core's bytes must stay those the helper pins: nothing is stripped.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
