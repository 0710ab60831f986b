// How streams, pooled server connections and handshakes end: the small
// vocabularies shared by the wires, the switchboard and the brain.
#pragma once

#include <string>

namespace sb::wire {

// How a stream ended. The values are stable: they are stored and compared.
enum class Outcome : int {
  RemoteFin = 0,  // "remote_fin": the server ended cleanly while the application was still sending
  ClientFin = 1,  // "client_fin": the application finished first (or stopped taking data)
  Error = 2,      // "error": dial, protocol exchange or the server side failed
  Canceled = 3,   // "canceled": the caller or an idle time-out ended the flow
};

// The text form; values outside the table print as "canceled".
std::string ToString(Outcome o);

// How one pooled server connection ended.
enum ConnEnd : int {
  ConnClosed = 0,     // this side closed it
  ConnRemoteEnd = 1,  // the server ended it (end of input)
  ConnBroken = 2,     // a read error
  ConnPingLost = 3,   // given up after a lost ping
};

// How one TLS or REALITY handshake ended.
enum HandshakeEnd : int {
  HandshakeDone = 0,
  HandshakeFailed = 1,
  HandshakeTimedOut = 2,
};

}  // namespace sb::wire
