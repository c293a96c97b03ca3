# Checks packaging/deb/changelog against the version being built: its newest
# entry must be for that version, and that version must be newer (by
# "dpkg --compare-versions") than the entry before it. A release that forgot
# its entry, or a version that does not go up, cannot be packaged: dpkg would
# take the package for the one installed and not unpack it.
#
#   cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z -P changelog-check.cmake
# or include() it with both variables set (cpack.cmake does, at configure).
if(NOT CHANGELOG OR NOT VERSION)
  message(FATAL_ERROR "changelog-check.cmake needs CHANGELOG and VERSION")
endif()
file(STRINGS "${CHANGELOG}" corvelle_entries REGEX "^[a-z0-9.+-]+ \\([^)]+\\) ")
list(LENGTH corvelle_entries corvelle_count)
if(corvelle_count EQUAL 0)
  message(FATAL_ERROR "${CHANGELOG} has no entry")
endif()
list(GET corvelle_entries 0 corvelle_head)
string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\) .*" "\\1" corvelle_head_version "${corvelle_head}")
if(NOT corvelle_head_version STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} starts with an entry for ${corvelle_head_version}, "
                      "not for the version being built, ${VERSION}")
endif()
if(corvelle_count GREATER 1)
  list(GET corvelle_entries 1 corvelle_prev)
  string(REGEX REPLACE "^[^ ]+ \\(([^)]+)\\) .*" "\\1" corvelle_prev_version "${corvelle_prev}")
  execute_process(COMMAND dpkg --compare-versions "${VERSION}" gt "${corvelle_prev_version}"
                  RESULT_VARIABLE corvelle_newer)
  if(NOT corvelle_newer EQUAL 0)
    message(FATAL_ERROR "version ${VERSION} is not newer than the previous release "
                        "${corvelle_prev_version} in ${CHANGELOG}")
  endif()
endif()
