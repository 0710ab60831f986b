// The memory file's reader on arbitrary documents: an error or a memory,
// never a crash. A memory it accepts writes out and reads back the same
// (numbers within a relative 1e-9: the JSON reader of this Boost is not
// exact for numbers of many digits).
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "switchboard/memory_file.h"

namespace {

bool Near(double a, double b) { return a == b || std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)); }

bool Same(const sb::brain::Memory& x, const sb::brain::Memory& y) {
  if (x.V != y.V || x.Ctx.size() != y.Ctx.size()) return false;
  for (const auto& [ctx, paths] : x.Ctx) {
    auto it = y.Ctx.find(ctx);
    if (it == y.Ctx.end() || it->second.size() != paths.size()) return false;
    for (const auto& [id, p] : paths) {
      auto q = it->second.find(id);
      if (q == it->second.end()) return false;
      const auto& o = q->second;
      if (!Near(p.A, o.A) || !Near(p.B, o.B) || !Near(p.FA, o.FA) || !Near(p.FB, o.FB) ||
          !Near(p.GoodputBps, o.GoodputBps) || p.Cut16 != o.Cut16 || p.AtMs != o.AtMs)
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = sb::switchboard::DecodeMemory(text);
  if (!m) {
    if (m.error().message().empty()) std::abort();
    return 0;
  }
  auto bytes = sb::switchboard::EncodeMemory(*m);
  if (!bytes) return 0;  // beliefs that are not finite numbers are not written
  auto again = sb::switchboard::DecodeMemory(*bytes);
  if (!again || !Same(*m, *again)) std::abort();
  return 0;
}
