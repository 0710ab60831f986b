/*
 * Defines the wire sentinels declared in the header, each as one object, so that callers match it
 * by identity with is.
 */
#include "wire/errors.h"

namespace sb::wire {

const Error kPortRange = Error::New("wire: port out of range");
const Error kHandshakeHeld = Error::New("wire: handshake held back by pacing");
const Error kTransportDead = Error::New("wire: transport session is dead");
const Error kTargetRefused = Error::New("wire: the server could not reach the target");
const Error kNoPackets = Error::New("wire: the path does not relay packets");
const Error kAppGone = Error::New("wire: the application stopped taking data");

}  // namespace sb::wire
