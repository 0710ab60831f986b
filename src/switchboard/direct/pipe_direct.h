// Joining a client to a server connection reached directly.
#pragma once

#include "core/conn.h"
#include "core/context.h"

namespace sb::switchboard {

// Copies both ways between `client` and `server` until the download (server
// → client) ends, then closes both and returns once the upload copy has
// stopped too.
//   - The caller has already sent the SOCKS success reply and counted the
//     direct connection; this only moves bytes.
//   - The client's deadlines are cleared first.
//   - When the upload (client → server) ends, the server's write side is
//     closed (half-close), so the server sees the end of the request while
//     its answer still flows back.
//   - When `ctx` ends, or no bytes moved either way for `idle` (when it is
//     positive), both connections are closed, which ends both copies.
//   - Copy errors end the pipe quietly.
// `client` must stay alive until this returns; it is closed on return (the
// caller's own close is then harmless). `server` is owned and closed here.
Task<void> pipeDirect(Ctx ctx, Conn& client, ConnPtr server, Duration idle);

}  // namespace sb::switchboard
