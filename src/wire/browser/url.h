// The parts of a request URL the transport needs.
#pragma once

#include <string>

#include "core/result.h"

namespace sb::wire::browser {

struct Target {
  Target() = default;
  std::string scheme;     // lower-cased
  std::string host;       // without brackets
  int port = 0;           // the URL's, or the scheme's default
  std::string authority;  // host[:port] as written, brackets kept, no user info
  std::string path;       // path and query, "/" when empty
  // "scheme://host:port": what a pooled connection is kept under.
  std::string origin() const;
  // "host:port" to dial, an IPv6 literal in brackets.
  std::string dialAddress() const;
};

// Any scheme is accepted here; the port defaults to 80 for "http" and 443
// otherwise. Fails for a text that is not an absolute URL or has a bad port.
Result<Target> ParseTarget(const std::string& url);

}  // namespace sb::wire::browser
