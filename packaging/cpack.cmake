# The Debian package: CPack's DEB generator over the CMake install, with the
# installation directory /opt/corvellewebapi, plus the files that live outside
# it (systemd unit, sysusers.d and tmpfiles.d files, udev rule, documentation,
# lintian overrides).
#
# Those outside files are installed by the component "system", which is
# EXCLUDE_FROM_ALL: a plain "cmake --install build --prefix DIR" (tests,
# scripts/start.sh) never writes below /etc or /lib. CPack installs both the
# default set and "system" into its staging tree, and cpack-prebuild.cmake
# then gives it the Debian shape: the configuration in /etc/opt/corvellewebapi
# and the logs in /var/log/corvellewebapi, reached through links from the
# installation directory.
#
# Build it with scripts/package.sh, or "cmake --build build --target package".

set(CORVELLE_PKG_DIR ${CMAKE_CURRENT_LIST_DIR})

install(FILES ${CORVELLE_PKG_DIR}/corvellewebapi.service
        DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CORVELLE_PKG_DIR}/sysusers.conf
        DESTINATION /usr/lib/sysusers.d RENAME corvellewebapi.conf COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CORVELLE_PKG_DIR}/tmpfiles.conf
        DESTINATION /usr/lib/tmpfiles.d RENAME corvellewebapi.conf COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CORVELLE_PKG_DIR}/99_corvelleReader.rules
        DESTINATION /etc/udev/rules.d COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CORVELLE_PKG_DIR}/deb/copyright ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION /usr/share/doc/corvellewebapi COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${CORVELLE_PKG_DIR}/deb/lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME corvellewebapi
        COMPONENT system EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvellewebapi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "corvellewebapi developers <corvellewebapi@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "identity card reader web service")
set(CPACK_PACKAGE_DESCRIPTION
    "An HTTP service that lets web pages and other clients read a national identity\n\
card through a USB card reader on the host: GET /api/ReadMsg returns the card,\n\
GET /api/GetSAMID the reader's security module id, as JSON or JSONP with open\n\
cross-origin access. Installed in /opt/corvellewebapi, configured in\n\
/etc/opt/corvellewebapi and run by systemd as the user corvelle; the udev rule\n\
gives that user's group access to the readers listed in readers.list.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/corvellewebapi)
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/"
    "${CMAKE_BINARY_DIR};${PROJECT_NAME};system;/")
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The package's architecture is the one the compiler builds for: a cross
# build names it (CORVELLE_DEB_ARCH, see scripts/cross-toolchain.cmake),
# a native build asks dpkg-architecture.
if(CORVELLE_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVELLE_DEB_ARCH})
else()
  execute_process(COMMAND dpkg-architecture -qDEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE corvelle_rc)
  if(NOT corvelle_rc EQUAL 0 OR NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "dpkg-architecture (package dpkg-dev) is needed for the package's architecture")
  endif()
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd-sysusers and systemd-tmpfiles (the user, the configuration's owners)
# come from systemd or their standalone packages; deb-systemd-helper from
# init-system-helpers.
# The reader tool composes the card faces with FreeType (libfreetype6 comes
# from the shared-library scan) and two CJK fonts: WenQuanYi Micro Hei, its
# primary font, and Noto Sans CJK for the rarer characters of names.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "systemd | systemd-standalone-sysusers, systemd | systemd-standalone-tmpfiles, init-system-helpers (>= 1.54), fonts-wqy-microhei, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev")
# Rebuilding reader/a.out from its sources.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "make, gcc, pkg-config, libusb-1.0-0-dev, libudev-dev, libfreetype-dev")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CORVELLE_PKG_DIR}/deb/preinst ${CORVELLE_PKG_DIR}/deb/postinst ${CORVELLE_PKG_DIR}/deb/prerm ${CORVELLE_PKG_DIR}/deb/postrm
    ${CORVELLE_PKG_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Strips the binaries, adds the compressed changelog and lays out /etc and
# /var/log in the staging tree.
set(CPACK_PRE_BUILD_SCRIPTS ${CORVELLE_PKG_DIR}/cpack-prebuild.cmake)
set(CPACK_CORVELLE_STRIP ${CMAKE_STRIP})
set(CPACK_CORVELLE_CHANGELOG ${CORVELLE_PKG_DIR}/deb/changelog)
# A version that is not the changelog's newest entry, or not newer than the
# release before it, stops the configuration here.
set(CHANGELOG ${CPACK_CORVELLE_CHANGELOG})
set(VERSION ${PROJECT_VERSION})
include(${CORVELLE_PKG_DIR}/changelog-check.cmake)
# CPack has no Built-Using field: the script after the build adds the source
# package of the static libusb that the reader tool links.
set(CPACK_POST_BUILD_SCRIPTS ${CORVELLE_PKG_DIR}/cpack-postbuild.cmake)
set(CPACK_CORVELLE_LIBUSB_A ${CORVELLE_READER_LIBUSB_A})

include(CPack)
