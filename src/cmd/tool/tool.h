// solbrent-tool: small commands for providers, support staff and tests.
// Each command lives in its own file and registers itself here.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace sb::tool {

// A command gets its arguments after the command word and returns the exit code.
using Command = std::function<int(const std::vector<std::string>& args)>;

struct Registrar {
  Registrar(std::string name, std::string usage, Command run);
};

}  // namespace sb::tool
