/*
 * Wraps a connection so that every byte read from the server, by the awaited read or by readNow,
 * is fed to the record tracker, whose state inRecord publishes.
 */
#include "wire/dial/record_conn.h"

namespace sb::wire {

void RecordConn::note(std::span<const uint8_t> bytes) {
  if (track_.off()) return;
  track_.feed(bytes);
  in_.store(track_.inRecord(), std::memory_order_release);
}

Task<Result<size_t>> RecordConn::read(std::span<uint8_t> buf) {
  auto r = co_await inner_->read(buf);
  if (r.ok()) note(buf.first(*r));
  co_return r;
}

std::optional<Result<size_t>> RecordConn::readNow(std::span<uint8_t> buf) {
  auto r = inner_->readNow(buf);
  // Only a successful readNow with bytes is fed; an empty answer or an error leaves the track
  // untouched.
  if (r && r->ok() && **r > 0) note(buf.first(**r));
  return r;
}

}  // namespace sb::wire
