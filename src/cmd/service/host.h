// The service's life when started by the service manager: open the log,
// secure the state folder, clean up after the last run, create the session,
// serve the control endpoint, and stop on request.
#pragma once

#include <string>

namespace sb::host {

// Exit codes of a service run.
inline constexpr int kExitStopped = 0;
inline constexpr int kExitStateFolder = 1;
inline constexpr int kExitControl = 2;

struct HostOptions {
  std::string stateDir;
  std::string controlPath;
};

// Runs until a stop request and returns the exit code. The caller must have
// called os::PrepareStopSignals() before any thread was started.
int RunService(const HostOptions& opt);

}  // namespace sb::host
