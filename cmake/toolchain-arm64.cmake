# Cross build for Debian's arm64 with its cross toolchain and the arm64 -dev
# packages installed beside the build machine's (multiarch), as in the tree
# that scripts/cross-build makes:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
# Tests and the test discovery run through qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
find_program(VELORA_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(VELORA_QEMU_AARCH64)
  # The multiarch tree is its own sysroot: the arm64 loader and libraries are in /.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VELORA_QEMU_AARCH64} -L /)
endif()
# Programs from the build machine; libraries, headers and packages of arm64
# only, which multiarch keeps under the target's triplet.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
