// Runs an outside program directly (no shell) with a time limit and collects
// its standard output. Used for systemctl.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace sb::host::linuxos {

struct CommandResult {
  int exitCode = -1;   // -1 when ended by a signal
  std::string output;  // standard output and standard error, in order
};

// argv[0] is the full path of the program. It gets /dev/null as standard
// input, a pipe as standard output and error, and no other descriptor. Fails
// when the program cannot be started or runs longer than `limit` (it is
// killed then).
Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// The first of the usual system folders that holds `name`, or empty.
std::string FindProgram(const std::string& name);

}  // namespace sb::host::linuxos
