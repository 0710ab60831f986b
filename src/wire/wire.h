// The contracts between the switchboard and every protocol: a Wire is the
// client side of one path; each Dial gives a Session, one stream to one
// destination through that path's server. Optional abilities of a wire are
// separate interfaces, found with dynamic_cast.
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
};

// Optional on a session: true while the server is in the middle of sending a
// TLS record, so that a stall inside a record can be told from a quiet server.
class Framed {
 public:
  virtual ~Framed() = default;
  virtual bool InRecord() const = 0;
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
};

// UDP relaying through the path.
class PacketWire {
 public:
  virtual ~PacketWire() = default;
  virtual Task<Result<std::shared_ptr<PacketSession>>> DialPacket(Ctx ctx) = 0;
};

// The path has received data from its server recently.
class DatagramWire {
 public:
  virtual ~DatagramWire() = default;
  virtual bool DatagramsReady() const = 0;
};

// Forgets pooled connections made before `before` (after a network change).
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual void Refresh(TimePoint before) = 0;
};

// Told how each pooled server connection ended, how many bytes it carried and
// when it was made.
using ConnWatch = std::function<void(ConnEnd end, uint64_t bytes, TimePoint made)>;

class ConnWatcher {
 public:
  virtual ~ConnWatcher() = default;
  virtual void WatchConns(ConnWatch watch) = 0;
};

// The handshake gate currently holds new handshakes to this server.
class PacedWire {
 public:
  virtual ~PacedWire() = default;
  virtual bool HandshakeHeld() const = 0;
};

struct BondLegStat;  // the bonded wire's per-leg statistics

class BondStater {
 public:
  virtual ~BondStater() = default;
  virtual std::vector<BondLegStat> BondStats() const = 0;
};

// A local SOCKS5 endpoint run by another program.
struct Endpoint {
  std::string Addr;  // host:port
  std::string User;
  std::string Pass;

  bool operator==(const Endpoint&) const = default;
};

// A path whose transport is run by another program.
class HostedWire : public Wire {
 public:
  virtual void SetEndpoint(Endpoint ep) = 0;
  virtual bool Up() const = 0;
};

// Turns a path record into its wire. Unknown kinds fail with
// "wire: unsupported kind <kind>"; nothing is dialled.
Result<std::shared_ptr<Wire>> Build(const PathSpec& spec);

}  // namespace sb::wire
