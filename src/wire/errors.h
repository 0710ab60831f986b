// The wire layer's sentinel errors, all in one place. Callers recognise them
// with `is` (by identity), never by their text: every one may arrive wrapped
// in any number of layers of context.
#pragma once

#include "core/error.h"

namespace sb::wire {

// "wire: port out of range": a destination port outside 0..65535.
extern const Error kPortRange;
// "wire: handshake held back by pacing": the handshake gate refused a new
// handshake to this server for now; nothing reached the network.
extern const Error kHandshakeHeld;
// "wire: transport session is dead": the connection a wire shares between
// flows is gone; the next dial makes a new one.
extern const Error kTransportDead;
// "wire: the server could not reach the target": the proxy server refused
// the destination, which says nothing against the path itself.
extern const Error kTargetRefused;
// "wire: the path does not relay packets": DialPacket on a wire without it.
extern const Error kNoPackets;
// The mark of a failed write to the application (see appGone in io.h). It is
// never returned on its own; an error is one when `is(err, kAppGone)`.
extern const Error kAppGone;

}  // namespace sb::wire
