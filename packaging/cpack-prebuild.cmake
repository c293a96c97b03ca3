# Runs inside CPack after the staging install (CPACK_TEMPORARY_DIRECTORY is
# the package's root): strips the executables as Debian's tools do, adds
# the gzip-compressed changelog that a Debian package carries, and moves what
# an administrator edits to /etc and what the service writes out of /opt.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
set(opt "${root}${CPACK_PACKAGING_INSTALL_PREFIX}")

foreach(exe "${opt}/corvellewebapi" "${opt}/reader/a.out" "${opt}/corvellewebapi-audit"
            "${opt}/corvellewebapi-browser-policy")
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
# The changelog's newest entry is the package's version, the project's.
file(STRINGS "${CPACK_CORVELLE_CHANGELOG}" head LIMIT_COUNT 1)
if(NOT head MATCHES "^corvellewebapi \\(${CPACK_PACKAGE_VERSION}\\) ")
  message(FATAL_ERROR "packaging/deb/changelog starts with \"${head}\", "
                      "not an entry for the project version ${CPACK_PACKAGE_VERSION}")
endif()
file(COPY_FILE "${CPACK_CORVELLE_CHANGELOG}" "${doc}/changelog")
execute_process(COMMAND gzip -9nf "${doc}/changelog" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on the changelog")
endif()
file(CHMOD "${doc}/changelog.gz" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The Debian shape. The service keeps finding everything by its relative
# paths; the links lead there:
#   config/              -> /etc/opt/corvellewebapi (config.json is written
#                           there by the postinst and the service)
#   reader/reader.conf   -> /etc/opt/corvellewebapi/reader.conf   (conffile)
#   reader/readers.list  -> /etc/opt/corvellewebapi/readers.list  (conffile)
#   logs/                -> /var/log/corvellewebapi (the unit's LogsDirectory)
# The sample log configuration and the reader tool's README are
# documentation.
set(etc_dir /etc/opt/corvellewebapi)
set(etc "${root}${etc_dir}")
file(MAKE_DIRECTORY "${etc}" "${doc}/examples" "${doc}/reader")
foreach(f reader.conf readers.list)
  file(RENAME "${opt}/reader/${f}" "${etc}/${f}")
  file(CREATE_LINK "${etc_dir}/${f}" "${opt}/reader/${f}" SYMBOLIC)
endforeach()
file(RENAME "${opt}/reader/README.md" "${doc}/reader/README.md")
if(EXISTS "${opt}/config/logconfig.sample.xml")
  file(RENAME "${opt}/config/logconfig.sample.xml" "${doc}/examples/logconfig.sample.xml")
endif()
file(GLOB config_entries "${opt}/config/*")
if(config_entries)
  message(FATAL_ERROR "files in config/ that have no place in the package: ${config_entries}")
endif()
file(REMOVE_RECURSE "${opt}/config")
file(CREATE_LINK "${etc_dir}" "${opt}/config" SYMBOLIC)
file(CREATE_LINK /var/log/corvellewebapi "${opt}/logs" SYMBOLIC)
