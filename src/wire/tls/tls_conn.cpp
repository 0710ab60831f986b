#include "wire/tls/tls_conn.h"

#include <cstring>
#include <mutex>

#include "wire/tls/shape.h"

namespace sb::wire::tls {

TlsConn::TlsConn(ConnPtr under, std::unique_ptr<Engine> engine)
    : under_(std::move(under)), engine_(std::move(engine)), rbuf_(kRecordHeader + kMaxCiphertext) {}

TlsConn::~TlsConn() = default;

Task<Error> TlsConn::flush() {
  while (!engine_->output().empty()) {
    wbuf_.clear();
    std::swap(wbuf_, engine_->output());
    if (auto e = co_await under_->write(wbuf_)) co_return e;
  }
  co_return Error{};
}

Task<Error> TlsConn::fill() {
  auto n = co_await under_->read(rbuf_);
  if (!n) co_return n.error();
  co_return engine_->Feed(ByteView(rbuf_.data(), *n));
}

namespace {

// What the cancel hook may touch. The hook can run on the thread that ended
// the context (the deadline thread) after the handshake has returned and the
// connection is gone: it closes the connection only under the lock and only
// until the handshake lets go of it. The guard lets go on every way out of
// the handshake, also when its coroutine is destroyed unfinished.
struct HandshakeCloser {
  std::mutex mu;
  Conn* conn;

  explicit HandshakeCloser(Conn* c) : conn(c) {}
  void close() {
    std::lock_guard lk(mu);
    if (conn) conn->close();
  }
  void release() {
    std::lock_guard lk(mu);
    conn = nullptr;
  }
};

class CloserGuard {
 public:
  CloserGuard(const Ctx& ctx, Conn* conn) : closer_(std::make_shared<HandshakeCloser>(conn)) {
    hook_ = ctx->onCancel([c = closer_] { c->close(); });
  }
  ~CloserGuard() {
    hook_.release();
    closer_->release();  // waits for a close already running on another thread
  }
  CloserGuard(const CloserGuard&) = delete;
  CloserGuard& operator=(const CloserGuard&) = delete;

 private:
  std::shared_ptr<HandshakeCloser> closer_;
  CancelHook hook_;
};

}  // namespace

Task<Error> TlsConn::handshake(const Ctx& ctx) {
  Error err;
  {
    CloserGuard guard(ctx, under_.get());
    err = engine_->Start();
    while (!err) {
      err = co_await flush();
      if (err || engine_->handshakeDone()) break;
      err = co_await fill();
    }
    if (err && !engine_->failure().ok()) {
      co_await flush();  // the alert, best effort
    }
  }
  if (err && ctx->done()) co_return ctx->err();
  if (err && err.is(errs::kEOF)) err = Error::Wrap("tls: handshake", errs::kUnexpectedEOF);
  co_return err;
}

Task<Result<size_t>> TlsConn::read(std::span<uint8_t> buf) {
  for (;;) {
    ByteView pt = engine_->plaintext();
    if (!pt.empty()) {
      size_t n = std::min(pt.size(), buf.size());
      std::memcpy(buf.data(), pt.data(), n);
      engine_->Consume(n);
      co_return n;
    }
    if (engine_->peerClosed()) co_return errs::kEOF;
    if (!engine_->failure().ok()) co_return engine_->failure();
    if (!engine_->handshakeDone()) co_return Error::New("tls: read before the handshake");
    Error e = co_await fill();
    if (e) {
      if (e.is(errs::kEOF)) co_return errs::kUnexpectedEOF;  // no close_notify: the stream was cut
      co_return e;
    }
  }
}

Task<Error> TlsConn::write(std::span<const uint8_t> data) {
  if (auto e = engine_->Write(data)) co_return e;
  co_return co_await flush();
}

Task<Error> TlsConn::closeWrite() {
  engine_->CloseNotify();
  if (auto e = co_await flush()) co_return e;
  co_return co_await under_->closeWrite();
}

void TlsConn::close() { under_->close(); }

Result<std::unique_ptr<TlsConn>> uClient(ConnPtr conn, Config cfg, std::string_view fp) {
  bool resumable = cfg.sessionCache && !cfg.sessionTicketsDisabled;
  auto spec = ShapeFor(fp, resumable);
  if (!spec) return spec.error();
  auto eng = std::make_unique<Engine>(std::move(cfg), std::move(*spec));
  return std::make_unique<TlsConn>(std::move(conn), std::move(eng));
}

}  // namespace sb::wire::tls
