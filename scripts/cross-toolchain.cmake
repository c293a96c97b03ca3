# CMake toolchain for a Debian cross build with the distribution's cross
# compilers (crossbuild-essential-ARCH) and multiarch libraries (pkg:ARCH).
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=scripts/cross-toolchain.cmake \
#         -DCORVELLE_DEB_ARCH=arm64
#
# (or DEB_HOST_ARCH=arm64 in the environment). Triplet, processor and library
# directory all come from dpkg-architecture, so any Debian architecture with a
# cross compiler works the same way. With qemu-user-static installed, the
# tests run through the matching qemu (CMAKE_CROSSCOMPILING_EMULATOR).
if(NOT CORVELLE_DEB_ARCH)
  set(CORVELLE_DEB_ARCH "$ENV{DEB_HOST_ARCH}")
endif()
if(NOT CORVELLE_DEB_ARCH)
  message(FATAL_ERROR "cross-toolchain.cmake: set CORVELLE_DEB_ARCH (e.g. -DCORVELLE_DEB_ARCH=arm64)")
endif()
# try_compile projects run this file again and see only what is forwarded.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CORVELLE_DEB_ARCH)

function(corvelle_dpkg_arch var out)
  execute_process(COMMAND dpkg-architecture "-a${CORVELLE_DEB_ARCH}" "-q${var}"
                  OUTPUT_VARIABLE value ERROR_VARIABLE err RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture -a${CORVELLE_DEB_ARCH} -q${var} failed: ${err}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
corvelle_dpkg_arch(DEB_HOST_GNU_TYPE triplet)
corvelle_dpkg_arch(DEB_HOST_MULTIARCH multiarch)
corvelle_dpkg_arch(DEB_HOST_GNU_CPU cpu)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR "${cpu}")
set(CMAKE_LIBRARY_ARCHITECTURE "${multiarch}")
set(CMAKE_C_COMPILER "${triplet}-gcc")
set(CMAKE_CXX_COMPILER "${triplet}-g++")
# Debian's cross packages install into the host's own tree: headers in
# /usr/include (and /usr/include/TRIPLET), libraries and CMake package files
# in /usr/lib/TRIPLET, never in a sysroot. Only this architecture's library
# directories are searched, so nothing of the build machine's is linked.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_LIBRARY_PATH "/usr/lib/${multiarch}" "/lib/${multiarch}")
execute_process(COMMAND dpkg-architecture -q DEB_BUILD_MULTIARCH
                OUTPUT_VARIABLE build_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
if(build_multiarch AND NOT build_multiarch STREQUAL multiarch)
  list(APPEND CMAKE_IGNORE_PATH "/usr/lib/${build_multiarch}" "/lib/${build_multiarch}"
       "/usr/lib/${build_multiarch}/cmake" "/usr/include/${build_multiarch}")
endif()
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${multiarch}/pkgconfig:/usr/share/pkgconfig")

find_program(CORVELLE_QEMU NAMES "qemu-${cpu}-static" "qemu-${cpu}")
if(CORVELLE_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CORVELLE_QEMU}")
endif()
