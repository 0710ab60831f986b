// A TLS client connection over any sb::Conn: the thin coroutine layer that
// moves bytes between the underlying connection and the Engine codec.
//
// TlsConn takes ownership of the connection beneath it. Reads and writes
// follow the Conn rules (one read and one write in flight, on one strand).
#pragma once

#include <memory>
#include <string_view>

#include "core/conn.h"
#include "core/context.h"
#include "wire/tls/engine.h"

namespace sb::wire::tls {

class TlsConn : public Conn {
 public:
  TlsConn(ConnPtr under, std::unique_ptr<Engine> engine);
  ~TlsConn() override;

  // Runs the handshake; canceling `ctx` closes the underlying connection.
  Task<Error> handshake(const Ctx& ctx);

  Task<Result<size_t>> read(std::span<uint8_t> buf) override;
  Task<Error> write(std::span<const uint8_t> data) override;
  // Writes close_notify through the connection beneath, then half-closes it.
  Task<Error> closeWrite() override;
  void close() override;
  void setReadDeadline(TimePoint t) override { under_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) override { under_->setWriteDeadline(t); }
  std::string localAddress() const override { return under_->localAddress(); }
  std::string remoteAddress() const override { return under_->remoteAddress(); }

  // For later layers (REALITY, Vision): the codec with the built hello, the
  // key shares, unread plaintext and undecrypted input; and the connection beneath.
  Engine& engine() { return *engine_; }
  Conn& underlying() { return *under_; }
  const ConnectionState& state() const { return engine_->state(); }

 private:
  Task<Error> flush();
  Task<Error> fill();  // one read from the underlying connection into the engine

  ConnPtr under_;
  std::unique_ptr<Engine> engine_;
  Bytes rbuf_;
  Bytes wbuf_;
};

// The shaped client (not yet handshaken) for fingerprint `fp` over `conn`.
Result<std::unique_ptr<TlsConn>> uClient(ConnPtr conn, Config cfg, std::string_view fp);

}  // namespace sb::wire::tls
