/*
 * Dials a Shadowsocks server over TCP and carries one stream per session. newShadowsocks checks
 * the method and password, then builds an SsWire that derives the master key once. Each Dial wraps
 * a fresh TCP connection in an SsConn with that key and gives it to an SsSession. The session's
 * Run puts the destination address in front of the first bytes and hands the connection to
 * runStream through the SsIO adapter.
 */
#include "wire/shadowsocks/ss_wire.h"

#include "core/format.h"
#include "wire/addr.h"
#include "wire/dial/dial_tcp.h"
#include "wire/shadowsocks/ss_conn.h"

namespace sb::wire {

namespace {

// The session's connection in the pump's three roles; the download pump
// takes the opened payloads in place.
class SsIO final : public Reader, public Writer, public Closer {
 public:
  explicit SsIO(ss::SsConn& c) : c_(c) {}
  Task<Result<size_t>> read(std::span<uint8_t> buf) override { return c_.read(buf); }
  bool hasViews() const override { return true; }
  Task<Result<Views>> readViews() override { return c_.readViews(); }
  Task<Error> write(std::span<const uint8_t> data) override { return c_.write(data); }
  void close() override { c_.close(); }

 private:
  ss::SsConn& c_;
};

// Returns a task that finishes at once with an error outcome, so Run can fail without being a
// coroutine itself.
Task<RunEnd> Failed(Error e) { co_return RunEnd{Outcome::Error, std::move(e)}; }

class SsSession final : public Session {
 public:
  // io_ is built from *conn_, which works only because conn_ is declared, and so initialised,
  // before io_.
  SsSession(std::unique_ptr<ss::SsConn> conn, StreamTimes times) : conn_(std::move(conn)), io_(*conn_), times_(times) {}

  // Not a coroutine of its own: the stream is the session's one coroutine,
  // and its upload task sends the destination and the first bytes in one
  // sealed write before anything else.
  Task<RunEnd> Run(Ctx ctx, Target target, std::span<const uint8_t> first, UploadChan& up, Writer& app,
                   Meter* meter) override {
    // The head is the SOCKS-style address followed by the caller's first bytes; a bad target
    // closes the connection before any stream starts.
    std::vector<uint8_t> head;
    if (Error e = appendSocksAddr(head, target.Host, target.Port); e) {
      conn_->close();
      return Failed(std::move(e));
    }
    head.insert(head.end(), first.begin(), first.end());
    return runStream(std::move(ctx), io_, io_, io_, up, app, meter, times_, std::move(head));
  }

  void Close() override { conn_->close(); }

 private:
  std::unique_ptr<ss::SsConn> conn_;
  SsIO io_;
  StreamTimes times_;
};

class SsWire final : public Wire {
 public:
  // key_ is derived from spec_.Password after spec_ has taken the moved spec, which relies on
  // spec_ being declared before key_.
  SsWire(PathSpec spec, const ss::Method& m, StreamTimes times, Env env)
      : spec_(std::move(spec)), method_(m), key_(ss::ssKey(spec_.Password, m.keySize)), times_(times),
        env_(std::move(env)) {}

  Task<Result<std::shared_ptr<Session>>> Dial(Ctx ctx) override {
    // Relayed (TURN) paths are refused before any dial is made.
    if (spec_.TURN) co_return Error::New("shadowsocks: relayed paths are not available in this build");
    auto c = co_await dialTCP(std::move(ctx), spec_.Host, spec_.Port, env_);
    if (!c) co_return c.error();
    auto conn = std::make_unique<ss::SsConn>(std::move(*c), method_, key_);
    co_return std::shared_ptr<Session>(std::make_shared<SsSession>(std::move(conn), times_));
  }

  PathSpec Spec() const override { return spec_; }
  std::string ID() const override { return spec_.ID; }
  bool NeedsHandshake() const override { return false; }
  void Close() override {}

 private:
  PathSpec spec_;
  const ss::Method& method_;
  ss::KeyBytes key_;  // wiped with the wire
  StreamTimes times_;
  Env env_;
};

}  // namespace

Result<std::shared_ptr<Wire>> newShadowsocks(const PathSpec& spec, StreamTimes times, Env env) {
  const ss::Method* m = ss::FindMethod(spec.Cipher);
  if (!m) return Errorf("shadowsocks: method %q is not supported", spec.Cipher);
  if (spec.Password.empty()) return Error::New("shadowsocks: missing password");
  return std::shared_ptr<Wire>(std::make_shared<SsWire>(spec, *m, times, std::move(env)));
}

}  // namespace sb::wire
