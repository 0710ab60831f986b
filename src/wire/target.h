// The destination of a flow: a host (a name, an IPv4 literal or an IPv6
// literal without brackets) and a port.
#pragma once

#include <string>

namespace sb::wire {

struct Target {
  std::string Host;
  int Port = 0;

  // "host:port"; an IPv6 host (it contains ':') goes in brackets: "[::1]:443".
  std::string String() const;

  bool operator==(const Target&) const = default;
};

}  // namespace sb::wire
