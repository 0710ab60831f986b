// Follows the server's TLS record framing in the bytes it sends, without
// decrypting anything, so a flow can tell "the server stopped in the middle
// of a record" (a stall) from "the server is quiet between records".
// A codec: bytes in, state out, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sb::wire {

class RecordTrack {
 public:
  // Largest record length accepted: 2^14 plus the TLS 1.2 expansion allowance.
  static constexpr uint16_t kMaxRecord = 18432;

  void feed(std::span<const uint8_t> bytes);
  // True while a record header or body has been started but not finished.
  bool inRecord() const { return !off_ && (need_ > 0 || hn_ > 0); }
  // Tracking gave up for good (not TLS records, or lost sync).
  bool off() const { return off_; }

 private:
  bool off_ = false;
  uint8_t hdr_[5] = {};
  uint8_t hn_ = 0;
  size_t need_ = 0;
};

}  // namespace sb::wire
