// One request line of the control socket, decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sb::service {

struct ControlRequest {
  std::string op;      // "op": the operation
  std::string input;   // "input": import text, direct list, or the mode
  std::string source;  // "source": what save adopts
  std::string listen;  // "listen", "user", "pass": the proxy mode's settings
  std::string user;
  std::string pass;
  bool on = false;  // "on": autostart
};

// A JSON object of that shape. Unknown keys are ignored and missing ones are
// empty; anything else (not JSON, not an object, a known key of the wrong
// kind) is no request.
std::optional<ControlRequest> DecodeRequest(std::string_view line);

}  // namespace sb::service
