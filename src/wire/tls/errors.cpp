/*
 * Defines the TLS layer's sentinel errors, each one object matched by identity.
 */
#include "wire/tls/errors.h"

namespace sb::wire::tls::tlserrs {

const Error kRandom = Error::New("tls: random source failed");
const Error kHandshake = Error::New("tls: handshake failure");
const Error kRealityNotBuilt = Error::New("reality: REALITY handshake not built yet");

}  // namespace sb::wire::tls::tlserrs
