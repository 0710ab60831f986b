#include "wire/shadowsocks/ss_conn.h"

#include <cstring>

namespace sb::wire::ss {

namespace {
// The receive buffer must hold the largest chunk: length, payload and tags.
constexpr size_t kMaxChunk = 2 + kTagSize + kMaxPayload + kTagSize;
static_assert(kLargeBufferSize >= kMaxChunk);
}  // namespace

SsConn::SsConn(ConnPtr inner, const Method& m, const KeyBytes& masterKey, RandomFill random)
    : inner_(std::move(inner)), sealer_(m, masterKey, std::move(random)), opener_(m, masterKey) {}

std::optional<Result<Views>> SsConn::openBuffered() {
  auto o = opener_.openInPlace(rx_.span().subspan(rxAt_, rxEnd_ - rxAt_), views_);
  if (!o) {
    rx_.release();
    rxAt_ = rxEnd_ = 0;
    return Result<Views>(rxErr_ = o.error());
  }
  rxAt_ += o->used;
  rxMore_ = o->views == views_.size();
  nViews_ = o->views;
  if (nViews_ > 0) return Result<Views>(Views(views_.data(), nViews_));
  return std::nullopt;
}

Task<Result<Views>> SsConn::readViews() {
  // The views handed out last time are done with.
  nViews_ = viewAt_ = viewOff_ = 0;
  for (;;) {
    if (rxErr_) co_return rxErr_;
    if (rxMore_) {
      // Complete chunks are still waiting behind the last views.
      if (auto r = openBuffered()) co_return std::move(*r);
    }
    if (rxAt_ == rxEnd_) {
      // Nothing left over: the buffer goes back until the server sends more.
      rxAt_ = rxEnd_ = 0;
      rx_.release();
    } else if (rxAt_ > 0) {
      // Part of a chunk: move it to the front, where the rest fits behind it.
      std::memmove(rx_.data(), rx_.data() + rxAt_, rxEnd_ - rxAt_);
      rxEnd_ -= rxAt_;
      rxAt_ = 0;
    }
    if (!rx_) rx_ = LargePool().get();
    std::span<uint8_t> room = rx_.span().subspan(rxEnd_);
    auto now = inner_->readNow(room);
    Result<size_t> got = size_t{0};
    if (!now) {
      got = co_await inner_->read(room);
    } else if (now->ok() && **now == 0) {
      // Nothing yet: wait without the buffer unless it holds part of a chunk.
      if (rxEnd_ == 0) rx_.release();
      if (Error e = co_await inner_->waitReadable(); e) co_return e;
      continue;  // the buffer is taken again above
    } else {
      got = std::move(*now);
    }
    if (!got) {
      Error e = got.error();
      if (e.is(errs::kEOF)) {
        if (Error cut = opener_.finishWith(rxEnd_ - rxAt_); cut) e = cut;
        rxErr_ = e;
      }
      // Nothing more will be opened after the end; otherwise only a partial
      // chunk keeps the buffer.
      if (rxErr_ || rxEnd_ == 0) {
        rx_.release();
        rxAt_ = rxEnd_ = 0;
      }
      co_return e;
    }
    rxEnd_ += *got;
    if (auto r = openBuffered()) co_return std::move(*r);
  }
}

Task<Result<size_t>> SsConn::read(std::span<uint8_t> buf) {
  if (viewAt_ == nViews_) {
    auto v = co_await readViews();
    if (!v) co_return v.error();
  }
  size_t n = 0;
  while (n < buf.size() && viewAt_ < nViews_) {
    auto part = views_[viewAt_].subspan(viewOff_);
    size_t k = std::min(buf.size() - n, part.size());
    std::memcpy(buf.data() + n, part.data(), k);
    n += k;
    viewOff_ += k;
    if (viewOff_ == views_[viewAt_].size()) {
      ++viewAt_;
      viewOff_ = 0;
    }
  }
  co_return n;
}

Task<Error> SsConn::write(std::span<const uint8_t> data) {
  size_t size = sealer_.sealedSize(data.size());
  // The first write (the destination, with whatever the client sent first)
  // is often the only one for a long time: its cipher context rests after
  // it, and a later write makes it again, once.
  bool first = !wrote_;
  wrote_ = true;
  if (size <= kBigBufferSize) {
    // The usual case (a client read is at most 16 KiB): sealed into a pooled
    // buffer that goes back as soon as it is written.
    PooledBuffer out = BigPool().get();
    if (Error e = sealer_.sealTo(data, out.data()); e) co_return e;
    if (first) sealer_.rest();
    co_return co_await inner_->write(std::span<const uint8_t>(out.data(), size));
  }
  std::vector<uint8_t> out(size);
  if (Error e = sealer_.sealTo(data, out.data()); e) co_return e;
  if (first) sealer_.rest();
  co_return co_await inner_->write(out);
}

}  // namespace sb::wire::ss
