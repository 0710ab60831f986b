/*
 * Implements the scripted wire's dial and the session it returns. Dial counts itself in the shared
 * WireStats, may sleep, and then either fails or hands out a session that carries the script's
 * behaviour. The session's Run counts the run and sends any scripted first answer through the
 * optional meter to the app writer. It then reads upload chunks until the session is closed, the
 * upload ends or the context is cancelled. Tests wait on the WireStats counters, which both the
 * wire and its sessions bump.
 */
#include "scripted_wire.h"

#include "core/format.h"

namespace sb::switchboard::testing {

namespace {

class ScriptedSession final : public wire::Session {
 public:
  ScriptedSession(Behaviour b, std::shared_ptr<WireStats> stats) : b_(b), stats_(std::move(stats)) {}

  Task<wire::RunEnd> Run(Ctx ctx, wire::Target, std::span<const uint8_t> first, wire::UploadChan& up,
                         wire::Writer& app, wire::Meter* meter) override {
    stats_->bump(stats_->runs);
    std::vector<uint8_t> got(first.begin(), first.end());
    auto answer = [&](std::span<const uint8_t> bytes) -> Task<Error> {
      if (meter) meter->Down(bytes);
      co_return co_await app.write(bytes);
    };
    // FailEarly returns before anything is written, so the client receives no bytes at all.
    if (b_ == Behaviour::FailEarly) co_return wire::RunEnd{wire::Outcome::Error, Error::New("scripted: reset")};
    if (b_ == Behaviour::TargetRefused) {
      co_return wire::RunEnd{wire::Outcome::Error, Error::New("wire: the server could not reach the target")};
    }
    if (b_ == Behaviour::StallInRecord || b_ == Behaviour::QuietBetween) {
      // The five bytes form the record header and declare a 100-byte body. Resizing to 105 sends
      // the whole record, while resizing to 50 sends only 45 of the 100 body bytes, which leaves
      // the client stuck inside the record.
      std::vector<uint8_t> rec = {23, 3, 3, 0, 100};
      rec.resize(b_ == Behaviour::QuietBetween ? 105 : 50, 0xAA);
      // A failed write to the app is treated as the client having gone away, so the run ends as
      // ClientFin rather than as an error.
      if (Error e = co_await answer(rec); e) co_return wire::RunEnd{wire::Outcome::ClientFin, Error()};
    }
    if (b_ == Behaviour::Echo && !got.empty()) {
      if (Error e = co_await answer(got); e) co_return wire::RunEnd{wire::Outcome::ClientFin, Error()};
    }
    for (;;) {
      // closed_ is checked only once per loop pass, so a Close that arrives during recv is noticed
      // only after recv returns.
      if (closed_) co_return wire::RunEnd{wire::Outcome::Error, errs::kClosed};
      auto c = co_await up.recv(ctx);
      if (!c) {
        if (is(c.error(), errs::kEOF)) {
          // The client finished: an echo server finishes too; the others stay
          // quiet until the flow gives up on them.
          if (b_ == Behaviour::Echo) co_return wire::RunEnd{wire::Outcome::ClientFin, Error()};
          // Non-echo behaviours block here until the context ends and then fall through to report
          // Canceled with the context's error.
          co_await ctx->wait();
        }
        co_return wire::RunEnd{wire::Outcome::Canceled, ctx->err()};
      }
      // Only chunks after the first bytes are metered up and counted in ups.
      if (meter) meter->Up(c->bytes());
      stats_->bump(stats_->ups);
      if (b_ == Behaviour::Echo) {
        if (Error e = co_await answer(c->bytes()); e) co_return wire::RunEnd{wire::Outcome::ClientFin, Error()};
      }
    }
  }

  void Close() override {
    closed_ = true;
    stats_->bump(stats_->closed);
  }

 private:
  Behaviour b_;
  std::shared_ptr<WireStats> stats_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Task<Result<std::shared_ptr<wire::Session>>> ScriptedWire::Dial(Ctx ctx) {
  stats_->bump(stats_->dials);
  if (script_.dialDelay.count() > 0) {
    // With deafDial the sleep runs on a background context, so cancelling the dial cannot cut the
    // delay short and the dial still completes.
    auto wait = script_.deafDial ? Context::Background() : ctx;
    if (Error e = co_await Sleep(wait, script_.dialDelay); e) co_return e;
  }
  if (script_.behaviour == Behaviour::DialFails) co_return Error::New("scripted: dial refused");
  co_return std::shared_ptr<wire::Session>(std::make_shared<ScriptedSession>(script_.behaviour, stats_));
}

}  // namespace sb::switchboard::testing
