# Runs inside CPack after the .deb is made (CPACK_PACKAGE_FILES): adds the
# Built-Using field, which CPack cannot write, naming the source package and
# version of the static libusb linked into reader/a.out, as Debian requires
# for a statically linked library. The package is unpacked and built again
# with dpkg-deb, owners root.
execute_process(COMMAND dpkg-query --search "${CPACK_CORVELLE_LIBUSB_A}"
                OUTPUT_VARIABLE owner RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${CPACK_CORVELLE_LIBUSB_A} belongs to no Debian package: no Built-Using")
endif()
string(REGEX REPLACE ":[^:]*$" "" owner "${owner}")  # "libusb-1.0-0-dev:amd64"
execute_process(COMMAND dpkg-query --show "--showformat=\${source:Package} (= \${source:Version})" "${owner}"
                OUTPUT_VARIABLE built_using RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT built_using MATCHES "^[a-z0-9.+-]+ \\(= [^)]+\\)$")
  message(FATAL_ERROR "no source package for ${owner}: ${built_using}")
endif()

foreach(deb ${CPACK_PACKAGE_FILES})
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${deb} failed")
  endif()
  # One paragraph: the field goes after the last one, before any blank line.
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  file(WRITE "${tree}/DEBIAN/control" "${control}\nBuilt-Using: ${built_using}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${tree}" "${deb}"
                  OUTPUT_QUIET RESULT_VARIABLE rc)
  file(REMOVE_RECURSE "${tree}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${deb} failed")
  endif()
endforeach()
