// The provider's two host names compiled into the client: access codes become
// addresses on the primary host; the account pages are on the secondary one.
#pragma once

namespace sb::catalogue {

inline constexpr const char* kPrimaryProviderHost = "solbrent.net";
inline constexpr const char* kSecondaryProviderHost = "my.solbrent.net";

}  // namespace sb::catalogue
