// The contracts between the switchboard and every protocol: a Wire is the
// client side of one path; each Dial gives a Session, one stream to one
// destination through that path's server. The optional abilities of a wire
// (and the one of a session) are operations on the same contracts with
// harmless defaults; Wire::Can() says which of them a wire really has.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"
#include "core/result.h"
#include "core/time.h"
#include "wire/env.h"
#include "wire/errors.h"
#include "wire/io.h"
#include "wire/meter.h"
#include "wire/outcome.h"
#include "wire/path_spec.h"
#include "wire/target.h"
#include "wire/upload.h"

namespace sb::wire {

// How Run ended: the outcome and, for "error" and "canceled", the cause.
struct RunEnd {
  Outcome outcome = Outcome::Canceled;
  Error err;
};

class Session {
 public:
  virtual ~Session() = default;

  // Carries one stream to `target` until it is over. `first` is what the
  // application already sent (may be empty); `up` delivers every later chunk
  // and is closed when the application has finished sending; `app` receives
  // everything the server sends back; `meter` may be null. Run owns the
  // server connection and closes it before returning, on every path. All
  // references must stay valid until Run returns; Run only reads `up`.
  virtual Task<RunEnd> Run(Ctx ctx, Target target, std::span<const uint8_t> first, UploadChan& up, Writer& app,
                           Meter* meter) = 0;
  // Aborts the session from any thread (closes the server connection, which
  // ends a running Run). Also releases a session whose Run is never called.
  virtual void Close() = 0;

  // Optional: whether InRecord answers for this session. A session whose
  // download reaches the meter already decrypted says so, and then InRecord
  // tells, from any thread, whether the server is in the middle of sending a
  // TLS record (a stall inside a record, not a quiet server).
  virtual bool Framed() const { return false; }
  virtual bool InRecord() const { return false; }
};

struct Packet {
  std::vector<uint8_t> payload;
  Target source;
};

class PacketSession {
 public:
  virtual ~PacketSession() = default;
  virtual Task<Error> WritePacket(std::span<const uint8_t> payload, Target target) = 0;
  virtual Task<Result<Packet>> ReadPacket() = 0;
  virtual void Close() = 0;
};

// Told how each pooled server connection ended, how many bytes it carried and
// when it was made.
using ConnWatch = std::function<void(ConnEnd end, uint64_t bytes, TimePoint made)>;

// One leg's statistics of a bonded path (the last row, Leg "*", holds the
// totals of the whole bond).
struct BondLegStat {
  std::string Leg;
  int64_t Down = 0, Up = 0;
  int64_t Drops = 0, Backs = 0, Fails = 0, Rests = 0, Hedges = 0, Retx = 0;
  int64_t RTT = 0, MinRTT = 0, Ms = 0;
  std::string Why;
  int64_t Holes = 0, HoleMs = 0, HoleMax = 0, OOOMax = 0, Dup = 0;

  bool operator==(const BondLegStat&) const = default;
};

// A local SOCKS5 endpoint run by another program.
struct Endpoint {
  std::string Addr;  // host:port
  std::string User;
  std::string Pass;

  bool operator==(const Endpoint&) const = default;
};

// Which optional operations of Wire a wire really has. The others keep their
// defaults, which do nothing harmful, so callers may call any of them on any
// wire; they look here only to choose between wires.
struct Abilities {
  bool Packets = false;     // DialPacket: UDP relaying through the path
  bool Datagrams = false;   // DatagramsReady
  bool Refresh = false;     // Refresh forgets pooled connections
  bool WatchConns = false;  // WatchConns reports how pooled connections end
  bool Paced = false;       // HandshakeHeld asks the handshake gate
  bool BondStats = false;   // BondStats
  bool Hosted = false;      // SetEndpoint and Up: the transport is run by another program

  bool operator==(const Abilities&) const = default;
};

class Wire {
 public:
  virtual ~Wire() = default;
  virtual Task<Result<std::shared_ptr<Session>>> Dial(Ctx ctx) = 0;
  // A copy of the wire's path record.
  virtual PathSpec Spec() const = 0;
  virtual std::string ID() const = 0;
  // Whether the next Dial has to run a new TLS or QUIC handshake (false when
  // a pooled connection will be reused, and for wires without a handshake).
  virtual bool NeedsHandshake() const = 0;
  // Releases pooled connections.
  virtual void Close() = 0;

  // ---- Optional abilities (defaults for wires without them) ----
  // Which of the operations below are real.
  virtual Abilities Can() const { return {}; }
  // UDP relaying through the path. Default: fails with kNoPackets.
  virtual Task<Result<std::shared_ptr<PacketSession>>> DialPacket(Ctx ctx);
  // The path has received data from its server recently. Default: false.
  virtual bool DatagramsReady() const { return false; }
  // Forgets pooled connections made before `before` (after a network
  // change). Default: nothing pooled, nothing to do.
  virtual void Refresh(TimePoint before) { (void)before; }
  // Installs the watcher told how each pooled connection ends. Default: no
  // pooled connections, so it is never called.
  virtual void WatchConns(ConnWatch watch) { (void)watch; }
  // The handshake gate currently holds new handshakes to this server.
  // Default: false.
  virtual bool HandshakeHeld() const { return false; }
  // Per-leg statistics of a bond. Default: none.
  virtual std::vector<BondLegStat> BondStats() const { return {}; }
  // Where the other program runs the transport. Default: ignored.
  virtual void SetEndpoint(Endpoint ep) { (void)ep; }
  // Whether the other program's transport is up. Default: true (a wire
  // that is not hosted depends on no other program).
  virtual bool Up() const { return true; }
};

// Turns a path record into its wire, which keeps `env` for all its dials.
// Unknown kinds fail with "wire: unsupported kind <kind>"; nothing is
// dialled. Without an environment, the default one (DefaultEnv).
Result<std::shared_ptr<Wire>> Build(const PathSpec& spec, const Env& env);
Result<std::shared_ptr<Wire>> Build(const PathSpec& spec);

}  // namespace sb::wire
