// Diagnosis across paths: whose fault a failure was. Two paths of one server
// name failing together are parked (the name is blocked, not the paths); a
// destination that fails on two paths is quarantined (it is dead, not the
// paths); dials that time out while no path connects at all are held back
// until another path shows whether the network or the path was at fault.
// Paths are named by their position in the brain's path list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brain/receipt.h"

namespace sb::brain {

// Transparent hashing so that maps keyed by text can be searched with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

class Diagnoser {
 public:
  static constexpr int64_t kNetWindowMs = 10000;
  static constexpr int64_t kDstQuarantineMs = 300000;
  static constexpr int64_t kFreezeParkMs = 30000;
  static constexpr int64_t kFreezePairMs = 5000;
  static constexpr int64_t kDstOKKeepMs = 1800000;
  static constexpr size_t kDstOKMax = 4095;
  static constexpr int64_t kHeldMaxAgeMs = 60000;
  static constexpr size_t kHeldMax = 4;

  explicit Diagnoser(const std::vector<PathInfo>& paths);

  void NoteWire(int path, bool ok, int64_t now);
  void NoteDst(std::string_view dst, int path, bool ok, int64_t now);
  void NoteAlive(int64_t at) { aliveAt_ = std::max(aliveAt_, at); }

  bool Parked(int path, int64_t now) const { return parkedUntil_[size_t(path)] > now; }
  int64_t ParkedUntil(int path) const { return parkedUntil_[size_t(path)]; }
  bool Quarantined(std::string_view dst, int64_t now) const;
  // ms time the destination last answered on any path; 0 when unknown.
  int64_t DstAnsweredAt(std::string_view dst) const;
  // No wire succeeded within the window while at least `need` paths' wires
  // failed within it.
  bool NetLooksDown(int64_t now, int need) const;
  int64_t LastWireOK(int path) const { return lastWireOK_[size_t(path)]; }
  int64_t LastWireFail(int path) const { return lastWireFail_[size_t(path)]; }
  int64_t AliveAt() const { return aliveAt_; }

  struct HoldResult {
    bool held = false;  // the receipt is not to be counted now
    bool kept = false;  // it was kept back (at most kHeldMax per path)
    std::vector<Receipt> released;  // earlier receipts of this path to count now
  };
  // A dial of `path` timed out: hold it back while no path connects.
  HoldResult Hold(int64_t now, int path, const Receipt& r);
  // A flow on `path` had a ready wire: released held dials of other paths,
  // whose failure was real since this path was alive meanwhile.
  std::vector<std::pair<int, Receipt>> Settle(int64_t now, int path, const Receipt& r);
  size_t HeldCount(int path) const { return held_[size_t(path)].size(); }

 private:
  std::vector<std::vector<int>> sameSNI_;  // per path: other paths with its server name
  std::vector<int64_t> lastWireFail_, lastWireOK_, parkedUntil_;
  TextMap<std::unordered_set<int>> dstFails_;
  TextMap<int64_t> dstQ_;
  TextMap<int64_t> dstOK_;
  std::vector<std::vector<Receipt>> held_;
  int64_t aliveAt_ = 0;
};

}  // namespace sb::brain
