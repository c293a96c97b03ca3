# Read by ctest after the tests of process_tests are discovered: the tests
# that take tens of seconds by design. The self-build compiles libusb from the
# bundled archive (a minute and more on a loaded two-core machine); the
# restart test waits out the service's ten-second restart delay.
set_tests_properties(SelfBuild.BuildsTheToolFromTheBundledInputs Startup.ServiceEntryRestartsEveryTenSeconds
                     PROPERTIES LABELS "process;slow" TIMEOUT 300)
