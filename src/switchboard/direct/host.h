// Host texts as direct routing compares them: lower-case, one trailing dot
// dropped, IP literals in their canonical text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sb::switchboard {

// The canonical text of an IP literal ("2001:db8::1", "1.2.3.4"), with an
// IPv4-mapped IPv6 address given as IPv4; nullopt when `s` is not one.
std::optional<std::string> canonicalIP(std::string_view s);

// ASCII lower-case.
std::string lowerASCII(std::string_view s);

// Lower-case, drop one trailing "."; an IP literal becomes its canonical text.
std::string normalizeHost(std::string_view host);

// True when `host` equals `domain` or ends with "." + `domain`.
bool underDomain(std::string_view host, std::string_view domain);

}  // namespace sb::switchboard
