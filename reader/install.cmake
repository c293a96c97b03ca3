# The reader tool a.out, built with its own makefile against the host's static
# libusb into the build tree (the source tree stays clean), and installed with
# its sources so the installation directory can rebuild it.
#
# Defines CORVELLE_READER_TOOL (the built a.out) for tests; the target
# corvelle_reader_tool builds it and is part of ALL.

find_program(CORVELLE_MAKE NAMES make gmake REQUIRED)
set(CORVELLE_READER_SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
set(CORVELLE_READER_BUILD_DIR ${CMAKE_BINARY_DIR}/reader)
set(CORVELLE_READER_TOOL ${CORVELLE_READER_BUILD_DIR}/a.out)
# The static libusb of the architecture being built (Debian's libusb-1.0-0-dev,
# or libusb-1.0-0-dev:ARCH for a cross build) and the makefile's TARGET.
if(NOT CMAKE_LIBRARY_ARCHITECTURE)
  message(FATAL_ERROR "no multiarch library directory known for the reader tool's libusb")
endif()
set(CORVELLE_READER_LIBUSB_A /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libusb-1.0.a CACHE FILEPATH
    "Static libusb the reader tool is linked with in the build tree")
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(CORVELLE_READER_TARGET x64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(CORVELLE_READER_TARGET arm64)
else()
  message(FATAL_ERROR "the reader tool has no TARGET for ${CMAKE_SYSTEM_PROCESSOR}")
endif()

# The version -v prints, read by the makefile here and, installed with the
# sources, by a rebuild in the installation directory.
set(CORVELLE_READER_VERSION_MK ${CORVELLE_READER_BUILD_DIR}/version.mk)
file(CONFIGURE OUTPUT ${CORVELLE_READER_VERSION_MK}
     CONTENT "# Written by the CMake build: the project version.\nCORVELLE_VERSION = @PROJECT_VERSION@\n" @ONLY)

# FreeType for the card faces' text, linked dynamically; found here (a cross
# build's pkg-config looks in the target's library directory) and handed to
# the makefile.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CORVELLE_FREETYPE REQUIRED freetype2)
string(JOIN " " CORVELLE_READER_FREETYPE_CFLAGS ${CORVELLE_FREETYPE_CFLAGS})
string(JOIN " " CORVELLE_READER_FREETYPE_LIBS ${CORVELLE_FREETYPE_LDFLAGS})

file(GLOB corvelle_reader_sources CONFIGURE_DEPENDS
     ${CORVELLE_READER_SOURCE_DIR}/*.c ${CORVELLE_READER_SOURCE_DIR}/*.h)

add_custom_command(
  OUTPUT ${CORVELLE_READER_TOOL}
  COMMAND ${CORVELLE_MAKE} -s -C ${CORVELLE_READER_SOURCE_DIR}
          TARGET=${CORVELLE_READER_TARGET} CC=${CMAKE_C_COMPILER}
          OUTDIR=${CORVELLE_READER_BUILD_DIR}
          LIBUSB_A=${CORVELLE_READER_LIBUSB_A}
          "FREETYPE_CFLAGS=${CORVELLE_READER_FREETYPE_CFLAGS}"
          "FREETYPE_LIBS=${CORVELLE_READER_FREETYPE_LIBS}"
  DEPENDS ${corvelle_reader_sources} ${CORVELLE_READER_SOURCE_DIR}/makefile
          ${CORVELLE_READER_SOURCE_DIR}/readers.list ${CORVELLE_READER_SOURCE_DIR}/reader.conf
          ${CORVELLE_READER_VERSION_MK}
  COMMENT "Building the reader tool a.out"
  VERBATIM)
add_custom_target(corvelle_reader_tool ALL DEPENDS ${CORVELLE_READER_TOOL})

install(FILES ${corvelle_reader_sources}
              ${CORVELLE_READER_SOURCE_DIR}/makefile
              ${CORVELLE_READER_SOURCE_DIR}/readers.list
              ${CORVELLE_READER_SOURCE_DIR}/reader.conf
              ${CORVELLE_READER_SOURCE_DIR}/README.md
              ${CORVELLE_READER_VERSION_MK}
        DESTINATION reader COMPONENT reader)
install(PROGRAMS ${CORVELLE_READER_TOOL} DESTINATION reader COMPONENT reader)
