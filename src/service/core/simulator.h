// The reader tool's simulator switch, decided as the tool decides it (see
// reader/README.md): the environment variable CORVELLE_READER_SIM, which the
// tool inherits from the service, turns it on when set to anything but ""
// or "0" and off when set to either; when the variable is unset, a file named
// "simulate" in the tool's directory (reader/) turns it on. Evaluated anew on
// every call, so a file placed or removed while the service runs counts.
#pragma once

namespace service {

enum class SimulatorSwitch {
  Off,
  Environment,  // on through CORVELLE_READER_SIM
  File,         // on through reader/simulate
};

inline constexpr const char* kSimulatorVariable = "CORVELLE_READER_SIM";
inline constexpr const char* kSimulatorFile = "reader/simulate";

SimulatorSwitch simulatorSwitch();

inline bool simulatorOn() { return simulatorSwitch() != SimulatorSwitch::Off; }

}  // namespace service
