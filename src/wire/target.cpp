/*
 * Formats a Target as host:port, putting any host with ':' in brackets.
 */
#include "wire/target.h"

namespace sb::wire {

std::string Target::String() const {
  std::string port = std::to_string(Port);
  if (Host.find(':') != std::string::npos) return "[" + Host + "]:" + port;
  return Host + ":" + port;
}

}  // namespace sb::wire
