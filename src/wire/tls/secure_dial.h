// The secure dial every TLS-based wire uses: reach the server, optionally
// wait for the handshake gate, run the TLS (or REALITY) handshake, report
// how it ended. The gate, the REALITY handshake and the report's listener
// are the wire's environment (wire/env.h).
#pragma once

#include <functional>
#include <memory>

#include "core/conn.h"
#include "core/context.h"
#include "core/result.h"
#include "wire/env.h"
#include "wire/path_spec.h"
#include "wire/tls/errors.h"
#include "wire/tls/gate.h"
#include "wire/tls/tls_conn.h"

namespace sb::wire {

// How the server is reached: direct TCP to Host:Port, or the relays when
// the path has TURN set. Supplied by the caller (the dialing layers own it).
using ReachFn = std::function<Task<Result<ConnPtr>>(const Ctx& ctx, const PathSpec& p)>;

// TLS handshake over `conn` (taken over; closed on failure) with the path's
// fingerprint, server name, Insecure flag and the shared session cache.
Task<Result<TlsConnPtr>> handshakeTLS(const Ctx& ctx, ConnPtr conn, bool forceHTTP11, const PathSpec& p);

// The same with explicit settings (trust roots, session cache) for callers
// and tests that need them; handshakeTLS fills these from the path. An empty
// cfg.serverAddress is taken from the connection's remote address.
Task<Result<TlsConnPtr>> handshakeTLSWith(const Ctx& ctx, ConnPtr conn, bool forceHTTP11, const std::string& fp,
                                          tls::Config cfg);

// The REALITY handshake is env.reality; without it a path with Security
// "reality" fails with tlserrs::kRealityNotBuilt before anything is dialled.
Task<Result<TlsConnPtr>> dialSecureVia(const Ctx& ctx, const Env& env, bool forceHTTP11, bool pace, const PathSpec& p,
                                       const ReachFn& reach);

}  // namespace sb::wire
