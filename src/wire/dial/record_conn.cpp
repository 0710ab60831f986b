#include "wire/dial/record_conn.h"

namespace sb::wire {

Task<Result<size_t>> RecordConn::read(std::span<uint8_t> buf) {
  auto r = co_await inner_->read(buf);
  if (r.ok()) {
    std::lock_guard lk(mu_);
    track_.feed(buf.first(*r));
  }
  co_return r;
}

std::optional<Result<size_t>> RecordConn::readNow(std::span<uint8_t> buf) {
  auto r = inner_->readNow(buf);
  if (r && r->ok() && **r > 0) {
    std::lock_guard lk(mu_);
    track_.feed(buf.first(**r));
  }
  return r;
}

bool RecordConn::inRecord() const {
  std::lock_guard lk(mu_);
  return track_.inRecord();
}

}  // namespace sb::wire
