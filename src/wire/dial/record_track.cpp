/*
 * Walks TLS record framing byte by byte: it skips bodies, collects five-byte headers across feeds,
 * and gives up for good on the first header that fails the checks.
 */
#include "wire/dial/record_track.h"

#include <algorithm>

namespace sb::wire {

void RecordTrack::feed(std::span<const uint8_t> bytes) {
  size_t i = 0;
  while (i < bytes.size() && !off_) {
    if (need_ > 0) {
      size_t n = std::min(bytes.size() - i, need_);
      need_ -= n;
      i += n;
      continue;
    }
    while (hn_ < 5 && i < bytes.size()) hdr_[hn_++] = bytes[i++];
    if (hn_ < 5) return;
    hn_ = 0;
    uint8_t type = hdr_[0];
    // Big-endian length from header bytes 3 and 4; for example, 0x40 0x00 gives 16384.
    uint16_t len = static_cast<uint16_t>(hdr_[3] << 8 | hdr_[4]);
    if (type < 20 || type > 23 || hdr_[1] != 3 || len == 0 || len > kMaxRecord) {
      off_ = true;
      return;
    }
    need_ = len;
  }
}

}  // namespace sb::wire
