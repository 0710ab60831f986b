// The services the wires share beyond their own path: the address cache and
// the socket hook of TCP dialing, the handshake gate and whoever hears about
// handshakes, and the REALITY handshake. A wire is given its environment when
// it is built and hands it on to the layers that open connections, the way a
// socket factory is handed down a stack of streams.
//
// The process has one default environment (DefaultEnv) holding the
// process-wide instances; the service builds its wires with it. Tests build
// wires with environments of their own instead of resetting globals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/conn.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "wire/outcome.h"
#include "wire/path_spec.h"

namespace sb::wire {

class AddrCache;       // wire/dial/dial_tcp.h
class HsGate;          // wire/tls/gate.h
class HandshakeWatch;  // wire/tls/gate.h
namespace tls {
class TlsConn;  // wire/tls/tls_conn.h
}  // namespace tls

using TlsConnPtr = std::unique_ptr<tls::TlsConn>;

// Called for every socket the wires open, before connect or bind. The system
// integration installs it to bind sockets to the physical interface, so the
// wires' own traffic never enters the tunnel.
using DialControl = std::function<Error(int fd, int family)>;

// The REALITY handshake over `conn` (taken over; closed on failure).
using RealityFn = std::function<Task<Result<TlsConnPtr>>(const Ctx& ctx, ConnPtr conn, const PathSpec& p)>;

// Told how each TLS or REALITY handshake ended: (path ID, gap in ms since the
// previous handshake to the same name, -1 for none; how it ended).
using HandshakeWatcher = std::function<void(const std::string& pathID, int64_t gapMs, HandshakeEnd end)>;

struct Env {
  // Not an aggregate: environments are handed to coroutines by value, and
  // GCC 12 destroys an aggregate prvalue passed that way twice.
  Env() = default;

  // Where TCP dials keep the address each server name last resolved to.
  // Required.
  std::shared_ptr<AddrCache> addrs;
  // Spaces handshakes to one server name. Required.
  std::shared_ptr<HsGate> gate;
  // Hears how each handshake ended; its watcher may be replaced at any time,
  // also after the wires were built. Null: nobody listens.
  std::shared_ptr<HandshakeWatch> handshakes;
  // Empty: sockets are opened without a hook.
  DialControl dialControl;
  // Empty: a path with Security "reality" fails with tlserrs::kRealityNotBuilt.
  RealityFn reality;

  // Forgets what the network taught about servers (the network changed):
  // every cached address, and the gate's slots and fingerprint locks.
  void forgetServers() const;
};

// An environment of its own: a fresh address cache, gate and watch slot on
// the system clock, no hooks.
Env NewEnv();

// A copy of the process's environment. Its cache, gate and watch slot are
// the process-wide instances, shared by every copy.
Env DefaultEnv();

// Operations on the default environment. A wire keeps the environment it was
// built with, so the two hooks are installed once at start, before any wire
// is built.
void SetDialControl(DialControl control);
void SetRealityHandshake(RealityFn fn);
// Installs (or, with an empty function, removes) the watcher of the default
// environment; wires built before hear it too.
void WatchHandshakes(HandshakeWatcher fn);

}  // namespace sb::wire
