// One request over the service's control socket: connect, send the line,
// read the one reply line, all within a deadline.
#pragma once

#include <chrono>
#include <string>

namespace sb::ctl {

struct Reply {
  // Empty when a reply line arrived; otherwise why not (for a person).
  std::string error;
  // The reply line without its line feed.
  std::string line;
};

// `line` is the request without its line feed.
Reply Call(const std::string& socketPath, const std::string& line, std::chrono::steady_clock::time_point deadline);

}  // namespace sb::ctl
