// The per-attempt meter: every byte of a flow in either direction passes
// through it, and the watch loop reads from it whether the path answered,
// stalls inside a TLS record, leaves a request unanswered or is throttled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wire/dial/record_track.h"
#include "wire/meter.h"

namespace sb::switchboard {

// Bytes carried by one path, shared by every flow on it; a replacement
// switchboard takes the record over by identity.
struct Carried {
  std::atomic<int64_t> up{0};
  std::atomic<int64_t> down{0};
};

struct MeterSnap {
  int64_t up = 0, down = 0;
  int64_t firstUpAt = 0, firstDownAt = 0;
  int64_t maxGap = 0;
  int64_t busyMs = 0, busyDown = 0;
  bool noted = false;
  bool stallNoted = false;
  int stalls = 0;
  bool inStall = false;
  int64_t asked = 0, askedAt = 0;
  int64_t lastUpAt = 0, lastDownAt = 0;
  int64_t heldMs = 0, heldDown = 0;
  int64_t cutQuiet = 0;
};

class FlowMeter final : public wire::Meter {
 public:
  using NowFn = std::function<int64_t()>;

  // `carried` may be null. Upload bytes sent before the first download byte
  // are kept, up to `preludeCap`, for a replay on another path.
  FlowMeter(NowFn now, std::shared_ptr<Carried> carried, size_t preludeCap);

  void Up(std::span<const uint8_t> bytes) override;
  void Down(std::span<const uint8_t> bytes) override;

  // The session's own "inside a record" test, for streams the meter cannot
  // follow itself (the download is decrypted before it gets here).
  void setHeld(std::function<bool()> held);

  void tick(int64_t now, int64_t stallMs);
  MeterSnap snap() const;

  // The upload bytes kept before the first answer; `overflowed` is set when
  // more than the cap were sent (the kept bytes are then not the whole of it).
  std::vector<uint8_t> prelude(bool* overflowed) const;

  // Once-only tests: each is true at most once per attempt.
  bool noteOnce();
  bool slowOnce();
  bool stallOnce();
  bool unansweredOnce(int64_t now, int64_t stallMs);
  bool askOnce(int64_t now);

 private:
  bool inRecordLocked() const;

  NowFn now_;
  std::shared_ptr<Carried> carried_;
  size_t preludeCap_;

  // The pumps and the watch may run on different executors (a multiplexed
  // session feeds its streams' meters from its connection's strand).
  mutable std::mutex mu_;
  std::vector<uint8_t> kept_;
  bool overflow_ = false;
  int64_t up_ = 0, down_ = 0;
  int64_t firstUpAt_ = 0, lastUpAt_ = 0, lastDownAt_ = 0, firstDownAt_ = 0;
  int64_t maxGap_ = 0;
  int64_t busyMs_ = 0, busyDown_ = 0;
  bool noted_ = false;
  int64_t heldMs_ = 0, heldDown_ = 0;
  int64_t tickAt_ = 0, tickDown_ = 0;
  bool slowNoted_ = false;
  int64_t cutQuiet_ = 0;
  int stalls_ = 0;
  bool inStall_ = false, stallNoted_ = false;
  wire::RecordTrack tls_;
  std::function<bool()> held_;
  int64_t asked_ = 0, askedAt_ = 0;
  bool askNoted_ = false;
};

}  // namespace sb::switchboard
