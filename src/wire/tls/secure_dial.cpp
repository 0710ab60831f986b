#include "wire/tls/secure_dial.h"

#include "wire/tls/shape.h"

namespace sb::wire {

Task<Result<TlsConnPtr>> handshakeTLSWith(const Ctx& ctx, ConnPtr conn, bool forceHTTP11, const std::string& fp,
                                          tls::Config cfg) {
  Conn* raw = conn.get();
  // Tickets go back only to the server address that issued them.
  if (cfg.serverAddress.empty()) cfg.serverAddress = conn->remoteAddress();
  auto c = tls::uClient(std::move(conn), std::move(cfg), fp);
  if (!c) {
    raw->close();
    co_return c.error();
  }
  TlsConnPtr tc = std::move(*c);
  if (forceHTTP11) {
    // Build once so the shape is complete, then offer only HTTP/1.1.
    Error e = tc->engine().BuildHello();
    if (!e) {
      tls::ForceHTTP11(tc->engine().spec());
      e = tc->engine().BuildHello();
    }
    if (e) {
      tc->close();
      co_return e;
    }
  }
  if (Error e = co_await tc->handshake(ctx)) {
    tc->close();
    co_return e;
  }
  co_return tc;
}

Task<Result<TlsConnPtr>> handshakeTLS(const Ctx& ctx, ConnPtr conn, bool forceHTTP11, const PathSpec& p) {
  tls::Config cfg;
  cfg.serverName = p.ServerSNI();
  cfg.insecure = p.Insecure;
  cfg.sessionCache = tls::SessionCache::Shared();
  co_return co_await handshakeTLSWith(ctx, std::move(conn), forceHTTP11, p.Fingerprint, std::move(cfg));
}

Task<Result<TlsConnPtr>> dialSecureVia(const Ctx& ctx, const Env& env, bool forceHTTP11, bool pace, const PathSpec& p,
                                       const ReachFn& reach) {
  // What the dial needs from the environment, held for its whole length.
  const std::shared_ptr<HsGate> gatePtr = env.gate;
  const std::shared_ptr<HandshakeWatch> watch = env.handshakes;
  RealityFn realityFn;
  if (p.Security == "reality") {
    realityFn = env.reality;
    if (!realityFn) co_return tls::tlserrs::kRealityNotBuilt;  // nothing dialled, nothing reported
  }
  HsGate& gate = *gatePtr;
  const std::string& name = p.ServerSNI();
  TimePoint slot{};
  if (pace) {
    auto r = co_await gate.reserve(ctx, name, p.Fingerprint);
    if (!r) co_return r.error();
    slot = *r;
  }
  auto conn = co_await reach(ctx, p);
  if (!conn) {
    if (pace) gate.cancel(name, slot);
    co_return conn.error();
  }
  int64_t gap = gate.begin(name);
  // (No co_await inside a conditional expression: GCC 12 miscompiles it.)
  Result<TlsConnPtr> out = tls::tlserrs::kRealityNotBuilt;
  if (realityFn) {
    out = co_await realityFn(ctx, std::move(*conn), p);
  } else {
    out = co_await handshakeTLS(ctx, std::move(*conn), forceHTTP11, p);
  }
  auto end = gate.done(ctx, name, p.Fingerprint, p.TURN != nullptr, out ? Error() : out.error());
  if (end && watch) watch->report(p.ID, gap, *end);
  co_return out;
}

}  // namespace sb::wire
