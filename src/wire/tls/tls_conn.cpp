#include "wire/tls/tls_conn.h"

#include <cstring>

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

Task<Error> TlsConn::handshake(const Ctx& ctx) {
  Conn* u = under_.get();
  CancelHook hook = ctx->onCancel([u] { u->close(); });
  Error err = engine_->Start();
  while (!err) {
    err = co_await flush();
    if (err || engine_->handshakeDone()) break;
    err = co_await fill();
  }
  if (err && !engine_->failure().ok()) {
    co_await flush();  // the alert, best effort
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
