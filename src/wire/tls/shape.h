// Choosing the ClientHello shape from a path's fingerprint name.
#pragma once

#include <string_view>

#include "core/result.h"
#include "wire/tls/hello.h"

namespace sb::wire::tls {

// The description for fingerprint `fp`: "edge", "firefox", "" / "chrome"
// (any case) are our own shapes; anything else is the preset from
// clientHello(fp), used unchanged. `resumable`: a session cache is in use
// and tickets are on, so our own shapes end with the pre-shared-key
// extension (left out of the wire when there is nothing to resume).
Result<ClientHelloSpec> ShapeFor(std::string_view fp, bool resumable);

// Offer only "http/1.1": the ALPN list is replaced, or an ALPN extension
// with that one entry is appended.
void ForceHTTP11(ClientHelloSpec& spec);

}  // namespace sb::wire::tls
