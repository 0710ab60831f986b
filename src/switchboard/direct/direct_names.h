// The user's direct list: destinations that always go straight out of the
// physical interface, never over a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sb::switchboard {

// Parses the user's list: pieces separated by spaces, tabs, line ends, commas
// or semicolons, each turned into a name by directName; empty names are
// dropped, duplicates kept once in first order.
std::vector<std::string> DirectNames(std::string_view text);

// One piece of the list as a name: the host of a link ("https://u@host:8443/p"
// gives "host"), an IP literal in canonical text (IPv4-mapped as IPv4), or a
// domain without a leading "*." and outer dots, in lower-case ASCII (IDNA
// lookup form). Empty when the piece gives no usable name (IDNA error, or a
// single label without a dot).
std::string directName(std::string_view piece);

// True when `host` (lower-cased, one trailing dot dropped, IP literals
// canonical) equals an entry of `list` or lies under one.
bool isDirect(const std::vector<std::string>& list, std::string_view host);

}  // namespace sb::switchboard
