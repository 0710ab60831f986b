// Resolving the catalogue's server hosts once, at construction: the brain
// groups paths by address, and an unresolved host stands in for itself.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sb::switchboard {

// host → address text. IP literals map to their canonical text at once; names
// are looked up in parallel, each with `limit`; failures map to the host.
std::map<std::string, std::string> resolveIPs(const std::vector<std::string>& hosts,
                                              std::chrono::milliseconds limit = std::chrono::seconds(3));

// One lookup; replaceable (tests).
extern std::function<std::string(const std::string& host, std::chrono::milliseconds limit)> resolveIP;

}  // namespace sb::switchboard
