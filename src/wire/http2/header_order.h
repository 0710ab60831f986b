// The order in which the browser writes a request's regular header fields:
// a navigation (sec-fetch-mode: navigate) by one list, every other request
// by another; names on neither list follow in the caller's order. No I/O.
#pragma once

#include <vector>

#include "wire/http2/client.h"

namespace sb::wire::http2 {

// Reorders `headers` (names lower-case) by the profile's lists; fields of
// one name keep their order. A profile without lists leaves them as given.
void OrderHeaders(const Profile& profile, std::vector<Header>& headers);

}  // namespace sb::wire::http2
