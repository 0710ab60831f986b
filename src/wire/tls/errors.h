// The TLS layer's sentinel errors, all in one place. Callers recognise them
// with `is` (by identity), never by their text: every one may arrive wrapped
// in any number of layers of context.
#pragma once

#include "core/error.h"

namespace sb::wire::tls::tlserrs {

// "tls: random source failed": the random source failed, and the operation
// stopped rather than go on with predictable bytes.
extern const Error kRandom;
// "tls: handshake failure": marks every fault the TLS client finds before
// its handshake has ended (the server's alert, a malformed or unexpected
// message, a failed check); the text of a server's alert is wrapped in it.
extern const Error kHandshake;
// "reality: REALITY handshake not built yet": a path with Security
// "reality" in an environment without the REALITY handshake; nothing was
// dialled.
extern const Error kRealityNotBuilt;

}  // namespace sb::wire::tls::tlserrs
