# Cross-building for arm64 (aarch64-linux-gnu) with Debian's cross toolchain
# (crossbuild-essential-arm64) against a Debian arm64 root, which is both the
# sysroot (headers, libraries, pkg-config files) and the prefix the arm64
# test programs run under in qemu-aarch64-static.
#
#   packaging/cross/make_arm64_root.sh ROOT
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=packaging/cross/aarch64-linux-gnu.cmake \
#         -DQRL_ARM64_ROOT=ROOT
#
# ./run package --arch arm64 and ./run test do this (ROOT: build-arm64-root/).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(QRL_ARM64_ROOT "" CACHE PATH
    "The Debian arm64 root to build against and run the tests in (packaging/cross/make_arm64_root.sh)")
# try_compile projects read this file too: hand them the root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QRL_ARM64_ROOT)
if(NOT QRL_ARM64_ROOT OR NOT EXISTS "${QRL_ARM64_ROOT}/usr/include/krb5.h")
  message(FATAL_ERROR
    "QRL_ARM64_ROOT='${QRL_ARM64_ROOT}' is not an arm64 root with the Kerberos "
    "headers: make one with packaging/cross/make_arm64_root.sh ROOT and pass "
    "-DQRL_ARM64_ROOT=ROOT")
endif()
set(CMAKE_SYSROOT "${QRL_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH "${QRL_ARM64_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads only the root's .pc files and prefixes their paths with it.
set(ENV{PKG_CONFIG_LIBDIR}
    "${QRL_ARM64_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${QRL_ARM64_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${QRL_ARM64_ROOT}")
unset(ENV{PKG_CONFIG_PATH})

# binfmt_misc is not assumed: the tests (and build steps that run a built
# program) name the emulator, and the emulator takes the root's loader and
# libraries.
find_program(QRL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${QRL_QEMU_AARCH64};-L;${QRL_ARM64_ROOT}")
