# Runs inside CPack after the staging install (CPACK_TEMPORARY_DIRECTORY is
# the package's root): strips the two executables as Debian's tools do and
# adds the gzip-compressed changelog that a Debian package carries.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(opt "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

foreach(exe "${opt}/corvellewebapi" "${opt}/reader/a.out")
  if(NOT EXISTS "${exe}")
    message(FATAL_ERROR "missing from the staging tree: ${exe}")
  endif()
  execute_process(COMMAND "${CPACK_CORVELLE_STRIP}" --strip-unneeded
                          --remove-section=.comment --remove-section=.note "${exe}"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip failed on ${exe}")
  endif()
endforeach()

set(doc "${root}/usr/share/doc/corvellewebapi")
file(MAKE_DIRECTORY "${doc}")
file(COPY_FILE "${CPACK_CORVELLE_CHANGELOG}" "${doc}/changelog")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# config/ is created by the postinst, owned by the service user; an empty
# directory in the package would only be root's.
file(GLOB config_entries "${opt}/config/*")
if(IS_DIRECTORY "${opt}/config" AND NOT config_entries)
  file(REMOVE_RECURSE "${opt}/config")
endif()
