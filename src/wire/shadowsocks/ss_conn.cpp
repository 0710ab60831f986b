#include "wire/shadowsocks/ss_conn.h"

#include <cstring>

namespace sb::wire::ss {

SsConn::SsConn(ConnPtr inner, const Method& m, const KeyBytes& masterKey, RandomFill random)
    : inner_(std::move(inner)), sealer_(m, masterKey, std::move(random)), opener_(m, masterKey) {}

Task<Result<size_t>> SsConn::read(std::span<uint8_t> buf) {
  // Raw bytes land in the caller's buffer (the opener keeps what it needs),
  // so an idle connection holds no read buffer of its own.
  while (plainAt_ == plain_.size()) {
    plain_.clear();
    plainAt_ = 0;
    auto r = co_await inner_->read(buf);
    if (!r) {
      if (r.error().is(errs::kEOF)) {
        if (Error e = opener_.finish(); e) co_return e;
      }
      co_return r.error();
    }
    if (Error e = opener_.feed(buf.first(*r), plain_); e) co_return e;
  }
  size_t n = std::min(buf.size(), plain_.size() - plainAt_);
  std::memcpy(buf.data(), plain_.data() + plainAt_, n);
  plainAt_ += n;
  if (plainAt_ == plain_.size() && plain_.capacity() > 65536) {
    // Give a burst's large buffer back; the position goes with it.
    std::vector<uint8_t>().swap(plain_);
    plainAt_ = 0;
  }
  co_return n;
}

Task<Error> SsConn::write(std::span<const uint8_t> data) {
  out_.clear();
  if (Error e = sealer_.seal(data, out_); e) co_return e;
  co_return co_await inner_->write(out_);
}

}  // namespace sb::wire::ss
